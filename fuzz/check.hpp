#pragma once
// What a fuzz target does when a property it checks fails: says which, and aborts, so
// libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>

namespace tidewren::fuzz {

[[noreturn]] inline void failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace tidewren::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::tidewren::fuzz::failed(#condition, __FILE__, __LINE__))
