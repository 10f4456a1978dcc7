// One owner for every file descriptor: closed when its owner goes, moved,
// never copied.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.hpp"

namespace kov::base {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Both ends of a pipe, close-on-exec.
struct Pipe {
    UniqueFd read, write;
};

inline Result<Pipe> makePipe(int extraFlags = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | extraFlags) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Opens /dev/null on each of 0, 1 and 2 that is closed. Run first thing in
// main: a process started with a standard stream closed would otherwise get
// its next descriptor (a signalfd, a pipe, the journal) in that place, and
// take it for standard input, output or error.
inline Status openStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is fd itself, as those below it are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) return Error(std::string("open /dev/null: ") + std::strerror(errno));
        if (opened != fd) {
            ::close(opened);
            return Error("open /dev/null: standard stream " + std::to_string(fd) + " stays closed");
        }
    }
    return {};
}

}  // namespace kov::base
