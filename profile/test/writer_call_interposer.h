// Test support: the profile library's writer, seen from inside its own
// calls on one settings file. A test program that links this file gets its
// definitions of open(), stat(), lstat(), fstat(), pread(), pwrite(),
// ftruncate(), fcntl() and close() over the C library's. Each such call of
// the writer's on the watched file is a step; host parts (run on host
// threads, see scripted_host.h) land right after a chosen step, and the
// writer goes on only once they have landed.
//
// A writer that reaches the file through a call this file does not step on
// (openat() by any name, the 64-bit status calls, statx(), read(),
// readv(), write(), mmap(), sendfile(), a duplicated descriptor and the
// like) is recorded in unwatched_calls, so that a test fails rather than
// leaving moments unexplored. The writer's pauses between attempts
// (nanosleep) return at once, and move the writer's monotonic clock
// (clock_gettime) on by the time they asked for instead, so that an
// exploration takes no time, and the writer's deadline is reached as a
// writer that really paused would reach it.
//
// Only the thread that calls WatchWriter() is watched; host threads run
// with the real calls.

#ifndef PROFILE_TEST_WRITER_CALL_INTERPOSER_H_
#define PROFILE_TEST_WRITER_CALL_INTERPOSER_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace profile_test {

// What a step of the writer was.
enum class StepKind {
  kOpen,
  kStatByName,
  kStatByFd,
  kRead,
  kLease,
  kWrite,
  kTruncate,
  kClose,
};

struct Step {
  StepKind kind;
  // For a read: whether it returned bytes (not the end of the file).
  bool read_bytes = false;
};

// A part of a host write, run on a host thread.
using HostPart = std::function<void()>;

// Where a host part lands: right after a step, or once the write returned.
constexpr size_t kAfterWrite = static_cast<size_t>(-1);
// No step: the writer never did it.
constexpr size_t kNever = static_cast<size_t>(-1);

// Runs host parts; implemented by scripted_host.h's HostThread.
class HostRunner {
 public:
  virtual ~HostRunner() = default;
  virtual void Submit(HostPart part) = 0;
  // Returns once every part submitted so far has finished, or waits in
  // open() on a lease the writer holds.
  virtual void WaitUntilLanded() = 0;
};

// What the writer did on the file while it was watched.
struct WriterRecord {
  std::string path;
  std::vector<Step> steps;
  // Descriptors the writer opened on the file, and those it holds a lease
  // on, with the lease's type.
  std::set<int> settings_fds;
  std::map<int, int> leased_fds;
  // The step before which the writer first wrote the file's bytes, or
  // kNever, and whether a host's open() was waiting on its write lease by
  // then (that host writes after the writer).
  size_t first_write_step = kNever;
  bool host_waited_for_write = false;
  // Steps at which host parts landed.
  std::vector<size_t> landed;
  // Pauses the writer took between attempts, and how long they asked for
  // in all, in microseconds.
  int pauses = 0;
  long long paused_microseconds = 0;
  std::vector<std::string> unwatched_calls;
};

// Starts watching the calling thread's calls on |path|; host parts are
// run by |hosts|, by index.
void WatchWriter(const std::string& path, std::vector<HostRunner*> hosts);

// Lands |part| on host |host| right after step |step| (or kAfterWrite).
void LandAfterStep(size_t step, size_t host, HostPart part);

// Stops watching, lands the parts due after the write on their hosts and
// waits for every host, and returns the record.
WriterRecord EndWatching();

// Whether a host open() waits on a lease of the writer's now: the lease
// then reads as the type it is being broken to.
bool HostWaitsOnWritersLease();

// Host threads run with the real calls: called once on each.
void MarkHostThread();

// While one lives, the calling thread's monotonic clock is the real one,
// not moved on by its pauses: for waits of its own (a condition
// variable's timeout is taken from that clock), apart from the writer's
// reads of the clock.
class ScopedRealClock {
 public:
  ScopedRealClock();
  ScopedRealClock(const ScopedRealClock&) = delete;
  ScopedRealClock& operator=(const ScopedRealClock&) = delete;
  ~ScopedRealClock();

 private:
  const bool was_;
};

// A host write "in the same tick": from now until EndWatching(), status
// calls on the file |dev|/|ino| report these times, as a coarse clock
// would show a write that did not change them.
void KeepTimesOf(dev_t dev, ino_t ino, const struct stat& times);

}  // namespace profile_test

#endif  // PROFILE_TEST_WRITER_CALL_INTERPOSER_H_
