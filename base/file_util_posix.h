// Small POSIX helpers that the profile library and the executable share:
// descriptors, EINTR, the monotonic clock.

#ifndef BASE_FILE_UTIL_POSIX_H_
#define BASE_FILE_UTIL_POSIX_H_

#include <errno.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace base {

// Calls |call| again for as long as a signal interrupts it, as Chromium's
// HANDLE_EINTR does. Not for close(), which Linux completes either way.
template <typename Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Closes a descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();
  int get() const { return fd_; }
  int release();
  // Closes the descriptor now.
  void reset();

 private:
  int fd_;
};

// CLOCK_MONOTONIC in milliseconds, and in microseconds.
long long MonotonicMilliseconds();
long long MonotonicMicroseconds();

// Writes all |size| bytes at the descriptor's position.
bool WriteAll(int fd, const char* data, size_t size);

// Writes all |size| bytes at |offset|.
bool WriteAllAt(int fd, const char* data, size_t size, uint64_t offset);

// Reads up to |size| bytes at |offset|; returns how many, or -1.
ssize_t ReadAt(int fd, char* buffer, size_t size, uint64_t offset);

}  // namespace base

#endif  // BASE_FILE_UTIL_POSIX_H_
