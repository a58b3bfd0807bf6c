/*
 * Keeps descriptor ownership and transfers over plain POSIX calls: the two writers loop until
 * every byte is out, while ReadAt makes one uninterrupted pread and may return fewer bytes than
 * asked.
 */
#include "base/file_util_posix.h"

#include <time.h>
#include <unistd.h>

namespace base {

ScopedFd::~ScopedFd() {
  if (fd_ >= 0)
    close(fd_);
}

long long MonotonicMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The division rounds down: 2 s and 1999999 ns give 2001.
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

long long MonotonicMicroseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void ScopedFd::reset() {
  if (fd_ >= 0)
    close(fd_);
  // Keeps the destructor from closing this number again, when it may already name another file.
  fd_ = -1;
}

int ScopedFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
  for (size_t written = 0; written < size;) {
    const ssize_t n =
        RetryOnEintr([&] { return write(fd, data + written, size - written); });
    // Zero fails too, or the loop might never end; bytes already written stay.
    if (n <= 0)
      return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAllAt(int fd, const char* data, size_t size, uint64_t offset) {
  for (size_t written = 0; written < size;) {
    // At offset 100, if 30 of 50 bytes go out first, the next call writes 20 at 130.
    const ssize_t n = RetryOnEintr([&] {
      return pwrite(fd, data + written, size - written,
                    static_cast<off_t>(offset + written));
    });
    if (n <= 0)
      return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

ssize_t ReadAt(int fd, char* buffer, size_t size, uint64_t offset) {
  return RetryOnEintr(
      [&] { return pread(fd, buffer, size, static_cast<off_t>(offset)); });
}

}  // namespace base
