// An owning file descriptor, closed when it goes out of scope.
#pragma once

#include <unistd.h>

#include <utility>

namespace pathmole {

// Owns one file descriptor (or none: -1) and closes it on destruction or reset.
class Fd {
 public:
  Fd() = default;
  // Takes ownership of fd (a negative value means none).
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // The descriptor, still owned; -1 when none.
  int get() const { return fd_; }
  // Whether a descriptor is held.
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the caller owns it then.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace pathmole
