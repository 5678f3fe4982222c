/*
 * Checks or repairs a whole string by walking it with utf8_step, so both functions agree on where
 * each bad part ends.
 */
#include "core/util/utf8.hpp"

namespace tidewren::util {

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const auto step = utf8_step(p, end);
        if (!step.valid)
            return false;
        p += step.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    // A replaced byte becomes three, so the result may outgrow this.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p != end) {
        const auto step = utf8_step(p, end);
        if (step.valid)
            out.append(reinterpret_cast<const char*>(p), step.length);
        else
            out += "\xEF\xBF\xBD";
        // E2 82 41 steps by two, giving one U+FFFD, then A.
        p += step.length;
    }
    return out;
}

}  // namespace tidewren::util
