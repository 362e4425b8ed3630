#pragma once
// An owned file descriptor: closed when it goes out of scope; pipes, and
// writing to one whose reader may be gone.

#include <signal.h>

#include <utility>

#include "base/error.hpp"

namespace quorvel::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds FD instead.
  void reset(int fd = -1);
  // Closes the descriptor and reports what close() said; the descriptor is
  // gone either way.
  Result<void> close();

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose two ends are closed on exec.
Result<Pipe> make_pipe();

// While it lives, a write to a closed pipe in this thread gives EPIPE instead
// of killing the process; a SIGPIPE raised meanwhile is taken back.
class SigpipeBlock {
 public:
  SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock();

 private:
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace quorvel::base
