#pragma once
// Owns a file descriptor: closed when the owner goes, unless released first.

#include <utility>

#include <unistd.h>

namespace tidewren::util {

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    /// Hands the descriptor over; the owner no longer closes it.
    int release() { return std::exchange(fd_, -1); }
    /// Closes now, returning what close() says: a write error may only show up here.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

}  // namespace tidewren::util
