/*
 * Takes the place of the C library's file, pause and clock calls in the test program, and passes
 * on to the real ones. On the writer's side, certain calls on the settings file are counted as
 * steps, and parts of host writes run after chosen steps, so that a race happens at the same place
 * each time. Other calls that reach the file are noted by name, as no part can land after them. A
 * test calls WatchWriter(), then LandAfterStep(), runs the writer on the same thread and takes the
 * record from EndWatching(). The state is global, so one watch runs at a time.
 */
#include "profile/test/writer_call_interposer.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace profile_test {

namespace {

// All that one watch knows. WatchWriter() and EndWatching() replace it whole, so nothing of one
// test reaches the next.
struct Watch {
  WriterRecord record;
  std::vector<HostRunner*> hosts;
  // Host parts to land: the step after which, the host, the part.
  struct Pending {
    // Counted from 0: a part with step 0 lands after the writer's first counted call.
    size_t step;
    size_t host;
    HostPart part;
  };
  std::vector<Pending> pending;
};

// No lock guards it. Host threads stay out because the overrides ask Watching(), which is false on
// a marked thread, before they read it.
Watch g_watch;
bool g_active = false;
thread_local bool t_in_host = false;
// How far the watched thread's monotonic clock is ahead of the real one:
// the pauses it took. Kept after the watch ends, so that the clock never
// goes back.
thread_local long long t_clock_ahead_nanoseconds = 0;
// The real monotonic time at which the watch of this thread began, or -1.
// While it is watched, the thread's clock stands there, moved on only by
// its pauses: the time the hosts' parts take, and any time a busy machine
// keeps the thread off a core, is none of the writer's, so that what the
// writer decides by its deadline is the same on a busy machine as on a
// quiet one.
thread_local long long t_watch_began_nanoseconds = -1;
// Set while the thread waits for the hosts (ScopedRealClock).
thread_local bool t_waiting_for_hosts = false;

// Times that status calls report for one file while a same-tick host
// write is staged. Set on a host thread, read on the writer's.
struct KeptTimes {
  std::mutex mutex;
  bool active = false;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};
};
KeptTimes g_kept_times;

// RTLD_NEXT looks past this definition to the library's; a plain call by name would come back to
// the override and recurse. Callers keep the result in a function-local static, so the lookup is
// made once for each.
template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using OpenFunction = int (*)(const char*, int, ...);
using OpenatFunction = int (*)(int, const char*, int, ...);
using Open2Function = int (*)(const char*, int);
using Openat2Function = int (*)(int, const char*, int);
using StatFunction = int (*)(const char*, struct stat*);
using FstatFunction = int (*)(int, struct stat*);
using FstatatFunction = int (*)(int, const char*, struct stat*, int);
using StatxFunction =
    int (*)(int, const char*, int, unsigned int, struct statx*);
using PreadFunction = ssize_t (*)(int, void*, size_t, off_t);
using PwriteFunction = ssize_t (*)(int, const void*, size_t, off_t);
using ReadFunction = ssize_t (*)(int, void*, size_t);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using PreadvFunction = ssize_t (*)(int, const struct iovec*, int, off_t);
using FcntlFunction = int (*)(int, int, ...);
using CloseFunction = int (*)(int);
using FtruncateFunction = int (*)(int, off_t);
using RenameFunction = int (*)(const char*, const char*);
using Renameat2Function =
    int (*)(int, const char*, int, const char*, unsigned int);

// True on any thread that has not called MarkHostThread(), not just the one that began the watch.
// A helper thread left unmarked would have its calls on the file counted as the writer's.
bool Watching() {
  return g_active && !t_in_host;
}

bool IsSettingsPath(const char* path) {
  return path && g_watch.record.path == path;
}

// Whether |path| may name the settings file other than by its full path:
// a relative name, or any path ending in the file's name.
bool MayNameSettingsFile(const char* path) {
  const std::string& full = g_watch.record.path;
  if (!path || IsSettingsPath(path) || full.empty())
    return false;
  // For "/tmp/a/app.ini" the names "app.ini", "./app.ini" and "/b/app.ini" match, and
  // "/tmp/a/myapp.ini" does not, as a '/' must stand before the name. A file of the same name in
  // another folder matches too; the cost is a note, not a counted step. The full path gave false
  // above because callers check it apart.
  const std::string name = full.substr(full.rfind('/') + 1);
  const std::string given = path;
  return given == name ||
         (given.size() > name.size() &&
          given.compare(given.size() - name.size(), name.size(), name) == 0 &&
          given[given.size() - name.size() - 1] == '/');
}

// The set holds what open() and open64() returned for the path, until close(). A descriptor got
// another way is missing from it, which is why such calls are noted.
bool IsSettingsFd(int fd) {
  return g_watch.record.settings_fds.count(fd) != 0;
}

// Whether a call given a folder descriptor and a path reaches the file: by
// its path or another name of it, or through a descriptor with an empty
// path.
bool ReachesSettingsFile(int dir, const char* path) {
  // An empty path occurs with AT_EMPTY_PATH, where the call acts on the descriptor itself.
  return IsSettingsPath(path) || MayNameSettingsFile(path) ||
         (path && !*path && IsSettingsFd(dir));
}

void NoteUnwatched(const char* call) {
  g_watch.record.unwatched_calls.push_back(call);
}

// Matched by device and inode, not by name, so that a file renamed over the path shows its own
// times. Both times are replaced, since a later ctime would give the write away as well as a later
// mtime.
void ApplyKeptTimes(struct stat* info) {
  std::lock_guard<std::mutex> lock(g_kept_times.mutex);
  if (g_kept_times.active && info->st_dev == g_kept_times.dev &&
      info->st_ino == g_kept_times.ino) {
    info->st_mtim = g_kept_times.mtime;
    info->st_ctim = g_kept_times.ctime;
  }
}

int RealFcntl(int fd, int command, unsigned long argument) {
  static const FcntlFunction real = Real<FcntlFunction>("fcntl");
  return real(fd, command, argument);
}

void WaitForHosts() {
  for (HostRunner* host : g_watch.hosts)
    host->WaitUntilLanded();
}

// Counts one step of the writer's and lands the host parts due after it.
void TakeStep(StepKind kind, bool read_bytes = false) {
  WriterRecord& record = g_watch.record;
  record.steps.push_back({kind, read_bytes});
  // Callers come here after the real call, so parts land between it and the writer's next one. The
  // third counted call has step 2, and parts queued for step 2 are submitted then; several for one
  // step go in the order they were added and share one wait and one entry in landed.
  const size_t step = record.steps.size() - 1;
  bool submitted = false;
  for (Watch::Pending& pending : g_watch.pending) {
    if (pending.step == step && pending.part) {
      g_watch.hosts.at(pending.host)->Submit(std::move(pending.part));
      // Emptied by hand, since a moved-from part need not test as empty and EndWatching() would
      // submit it again.
      pending.part = nullptr;
      submitted = true;
    }
  }
  if (submitted) {
    record.landed.push_back(step);
    WaitForHosts();
  }
}

// The writer gave a lease up: a host write that waited on it finishes
// before the writer goes on.
void LeaseGivenUp(int fd) {
  // The entry goes before the wait: on a closed descriptor F_GETLEASE fails and so differs from
  // the stored type, which HostWaitsOnWritersLease() would take for a waiting host, and the wait
  // would end too soon.
  if (g_watch.record.leased_fds.erase(fd))
    WaitForHosts();
}

// The writer's own writes on the file.
void NoteWrite() {
  WriterRecord& record = g_watch.record;
  if (record.first_write_step != kNever)
    return;
  // This runs before the write is counted, so the present count is the index the write will get:
  // after 5 steps, numbered 0 to 4, it is 5.
  record.first_write_step = record.steps.size();
  record.host_waited_for_write = HostWaitsOnWritersLease();
}

int OpenAndTrack(const OpenFunction real,
                 const char* path,
                 int flags,
                 mode_t mode) {
  if (Watching() && MayNameSettingsFile(path))
    NoteUnwatched("open by another name");
  const int fd = real(path, flags, mode);
  // A failed open() counts as a step as well, so step numbers follow the calls made, not their
  // success.
  if (Watching() && IsSettingsPath(path)) {
    if (fd >= 0)
      g_watch.record.settings_fds.insert(fd);
    TakeStep(StepKind::kOpen);
  }
  return fd;
}

mode_t ModeArgument(int flags, va_list args) {
  if (flags & (O_CREAT | O_TMPFILE))
    return static_cast<mode_t>(va_arg(args, int));
  return 0;
}

int FcntlAndTrack(int fd, int command, unsigned long argument) {
  // The real call comes first, because a new lease is followed only if it was granted.
  const int result = RealFcntl(fd, command, argument);
  if (!Watching())
    return result;
  // Every lease of the writer's is followed, on a descriptor opened by an
  // unwatched call too, so that a host write waiting on it is told apart
  // from one still running.
  if (command == F_SETLEASE) {
    if (argument == F_UNLCK) {
      // The waiting host's open() can return from here on; it finishes before this step is counted
      // and further parts land.
      LeaseGivenUp(fd);
    } else if (result == 0) {
      g_watch.record.leased_fds[fd] = static_cast<int>(argument);
    }
  }
  // The copy would not be in settings_fds, so calls through it would go uncounted.
  if (IsSettingsFd(fd) && (command == F_DUPFD || command == F_DUPFD_CLOEXEC))
    NoteUnwatched("fcntl(F_DUPFD)");
  if (IsSettingsFd(fd) && (command == F_SETLEASE || command == F_GETLEASE))
    TakeStep(StepKind::kLease);
  return result;
}

ssize_t WriteAndTrack(int fd, const std::function<ssize_t()>& write_call) {
  // Decided once, before the call, so that a noted first write is matched by a counted step even
  // when the write fails or is short.
  const bool watched = Watching() && IsSettingsFd(fd);
  if (watched)
    NoteWrite();
  const ssize_t n = write_call();
  if (watched)
    TakeStep(StepKind::kWrite);
  return n;
}

using ClockFunction = int (*)(clockid_t, struct timespec*);

ClockFunction RealClockGettime() {
  static const ClockFunction real = Real<ClockFunction>("clock_gettime");
  return real;
}

long long RealMonotonicNanoseconds() {
  struct timespec now;
  RealClockGettime()(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

// Must run on the writer's thread, since the clock's start is thread-local. The hosts are kept as
// bare pointers and must live until EndWatching() returns. Watching is switched on last, once the
// record is ready.
void WatchWriter(const std::string& path, std::vector<HostRunner*> hosts) {
  t_watch_began_nanoseconds = RealMonotonicNanoseconds();
  g_watch = Watch();
  g_watch.record.path = path;
  g_watch.hosts = std::move(hosts);
  g_active = true;
}

// Call after WatchWriter(), which empties the list. Steps are matched by equality, so a part for a
// step already taken lands at EndWatching().
void LandAfterStep(size_t step, size_t host, HostPart part) {
  g_watch.pending.push_back({step, host, std::move(part)});
}

WriterRecord EndWatching() {
  // Switched off first, so that nothing done while the hosts finish is counted or noted.
  g_active = false;
  t_watch_began_nanoseconds = -1;
  // Parts due after the write's last step land now: the hosts go on.
  for (Watch::Pending& pending : g_watch.pending) {
    if (pending.part)
      g_watch.hosts.at(pending.host)->Submit(std::move(pending.part));
  }
  WaitForHosts();
  {
    // Cleared after the wait, as a part that landed just now may have set them.
    std::lock_guard<std::mutex> lock(g_kept_times.mutex);
    g_kept_times.active = false;
  }
  WriterRecord record = std::move(g_watch.record);
  g_watch = Watch();
  return record;
}

bool HostWaitsOnWritersLease() {
  for (const auto& [fd, type] : g_watch.record.leased_fds) {
    // While another open() is breaking a lease, F_GETLEASE reports the type the lease must change
    // to. A write lease on a file that a host wants to open for writing reads as F_UNLCK instead
    // of F_WRLCK, and so differs from the stored type.
    if (RealFcntl(fd, F_GETLEASE, 0) != type)
      return true;
  }
  return false;
}

void MarkHostThread() {
  t_in_host = true;
}

// The earlier value is put back at the end, so that leaving an inner scope does not end the outer
// one's real time.
ScopedRealClock::ScopedRealClock() : was_(t_waiting_for_hosts) {
  t_waiting_for_hosts = true;
}

ScopedRealClock::~ScopedRealClock() {
  t_waiting_for_hosts = was_;
}

// Holds for one file at a time: a second call replaces the first. The times stay until
// EndWatching().
void KeepTimesOf(dev_t dev, ino_t ino, const struct stat& times) {
  std::lock_guard<std::mutex> lock(g_kept_times.mutex);
  g_kept_times.active = true;
  g_kept_times.dev = dev;
  g_kept_times.ino = ino;
  g_kept_times.mtime = times.st_mtim;
  g_kept_times.ctime = times.st_ctim;
}

}  // namespace profile_test

using profile_test::StepKind;
using namespace profile_test;  // NOLINT: the overrides below are its own.

extern "C" int open(const char* path, int flags, ...) {
  static const OpenFunction real = Real<OpenFunction>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenAndTrack(real, path, flags, mode);
}

// Programs built for 64-bit file offsets reach this name through open(), so both count as the same
// kind of step.
extern "C" int open64(const char* path, int flags, ...) {
  static const OpenFunction real = Real<OpenFunction>("open64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenAndTrack(real, path, flags, mode);
}

// Its descriptor is not added to settings_fds, so later calls on it would go uncounted; the note
// tells the test of that.
extern "C" int openat(int dir, const char* path, int flags, ...) {
  static const OpenatFunction real = Real<OpenatFunction>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  if (Watching() && ReachesSettingsFile(dir, path))
    NoteUnwatched("openat");
  return real(dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  static const OpenatFunction real = Real<OpenatFunction>("openat64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  if (Watching() && ReachesSettingsFile(dir, path))
    NoteUnwatched("openat64");
  return real(dir, path, flags, mode);
}

// Fortified builds can call this in place of open() when no mode is passed.
extern "C" int __open_2(const char* path, int flags) {
  static const Open2Function real = Real<Open2Function>("__open_2");
  if (Watching() && (IsSettingsPath(path) || MayNameSettingsFile(path)))
    NoteUnwatched("__open_2");
  return real(path, flags);
}

extern "C" int __open64_2(const char* path, int flags) {
  static const Open2Function real = Real<Open2Function>("__open64_2");
  if (Watching() && (IsSettingsPath(path) || MayNameSettingsFile(path)))
    NoteUnwatched("__open64_2");
  return real(path, flags);
}

extern "C" int __openat_2(int dir, const char* path, int flags) {
  static const Openat2Function real = Real<Openat2Function>("__openat_2");
  if (Watching() && ReachesSettingsFile(dir, path))
    NoteUnwatched("__openat_2");
  return real(dir, path, flags);
}

extern "C" int stat(const char* path, struct stat* info) {
  static const StatFunction real = Real<StatFunction>("stat");
  if (Watching() && MayNameSettingsFile(path))
    NoteUnwatched("stat by another name");
  const int result = real(path, info);
  // The kept times are put in before the step is counted: a part landing at this step may record
  // new ones, which must not alter an answer already given.
  if (result == 0)
    ApplyKeptTimes(info);
  if (Watching() && IsSettingsPath(path))
    TakeStep(StepKind::kStatByName);
  return result;
}

extern "C" int lstat(const char* path, struct stat* info) {
  static const StatFunction real = Real<StatFunction>("lstat");
  if (Watching() && MayNameSettingsFile(path))
    NoteUnwatched("lstat by another name");
  const int result = real(path, info);
  if (result == 0)
    ApplyKeptTimes(info);
  if (Watching() && IsSettingsPath(path))
    TakeStep(StepKind::kStatByName);
  return result;
}

extern "C" int fstat(int fd, struct stat* info) {
  static const FstatFunction real = Real<FstatFunction>("fstat");
  const int result = real(fd, info);
  if (result == 0)
    ApplyKeptTimes(info);
  if (Watching() && IsSettingsFd(fd))
    TakeStep(StepKind::kStatByFd);
  return result;
}

// ApplyKeptTimes() takes a struct stat, so a same-tick write would show its real times here; the
// call is noted instead of counted.
extern "C" int stat64(const char* path, struct stat64* info) {
  using Function = int (*)(const char*, struct stat64*);
  static const Function real = Real<Function>("stat64");
  if (Watching() && (IsSettingsPath(path) || MayNameSettingsFile(path)))
    NoteUnwatched("stat64");
  return real(path, info);
}

extern "C" int lstat64(const char* path, struct stat64* info) {
  using Function = int (*)(const char*, struct stat64*);
  static const Function real = Real<Function>("lstat64");
  if (Watching() && (IsSettingsPath(path) || MayNameSettingsFile(path)))
    NoteUnwatched("lstat64");
  return real(path, info);
}

extern "C" int fstat64(int fd, struct stat64* info) {
  using Function = int (*)(int, struct stat64*);
  static const Function real = Real<Function>("fstat64");
  if (Watching() && IsSettingsFd(fd))
    NoteUnwatched("fstat64");
  return real(fd, info);
}

extern "C" int fstatat64(int dir,
                         const char* path,
                         struct stat64* info,
                         int flags) {
  using Function = int (*)(int, const char*, struct stat64*, int);
  static const Function real = Real<Function>("fstatat64");
  if (Watching() && ReachesSettingsFile(dir, path))
    NoteUnwatched("fstatat64");
  return real(dir, path, info, flags);
}

extern "C" int fstatat(int dir,
                       const char* path,
                       struct stat* info,
                       int flags) {
  static const FstatatFunction real = Real<FstatatFunction>("fstatat");
  if (Watching() && ReachesSettingsFile(dir, path))
    NoteUnwatched("fstatat");
  return real(dir, path, info, flags);
}

extern "C" int statx(int dir,
                     const char* path,
                     int flags,
                     unsigned int mask,
                     struct statx* info) {
  static const StatxFunction real = Real<StatxFunction>("statx");
  if (Watching() && ReachesSettingsFile(dir, path))
    NoteUnwatched("statx");
  return real(dir, path, flags, mask, info);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  static const PreadFunction real = Real<PreadFunction>("pread");
  const ssize_t n = real(fd, buffer, size, offset);
  // The flag is true only when bytes came back: a read at the end gives 0 and a failed one -1, and
  // both still count as steps.
  if (Watching() && IsSettingsFd(fd))
    TakeStep(StepKind::kRead, n > 0);
  return n;
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  return pread(fd, buffer, size, offset);
}

// Noted, not counted, so no host part can be placed after it.
extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static const ReadFunction real = Real<ReadFunction>("read");
  if (Watching() && IsSettingsFd(fd))
    NoteUnwatched("read");
  return real(fd, buffer, size);
}

extern "C" ssize_t preadv(int fd,
                          const struct iovec* vectors,
                          int count,
                          off_t offset) {
  static const PreadvFunction real = Real<PreadvFunction>("preadv");
  if (Watching() && IsSettingsFd(fd))
    NoteUnwatched("preadv");
  return real(fd, vectors, count, offset);
}

extern "C" ssize_t readv(int fd, const struct iovec* vectors, int count) {
  using Function = ssize_t (*)(int, const struct iovec*, int);
  static const Function real = Real<Function>("readv");
  if (Watching() && IsSettingsFd(fd))
    NoteUnwatched("readv");
  return real(fd, vectors, count);
}

extern "C" ssize_t preadv2(int fd,
                           const struct iovec* vectors,
                           int count,
                           off_t offset,
                           int flags) {
  using Function = ssize_t (*)(int, const struct iovec*, int, off_t, int);
  static const Function real = Real<Function>("preadv2");
  if (Watching() && IsSettingsFd(fd))
    NoteUnwatched("preadv2");
  return real(fd, vectors, count, offset, flags);
}

// A write made here does not set first_write_step, so the note is what shows the test that the
// file was written.
extern "C" ssize_t pwritev(int fd,
                           const struct iovec* vectors,
                           int count,
                           off_t offset) {
  using Function = ssize_t (*)(int, const struct iovec*, int, off_t);
  static const Function real = Real<Function>("pwritev");
  if (Watching() && IsSettingsFd(fd))
    NoteUnwatched("pwritev");
  return real(fd, vectors, count, offset);
}

extern "C" ssize_t writev(int fd, const struct iovec* vectors, int count) {
  using Function = ssize_t (*)(int, const struct iovec*, int);
  static const Function real = Real<Function>("writev");
  if (Watching() && IsSettingsFd(fd))
    NoteUnwatched("writev");
  return real(fd, vectors, count);
}

extern "C" void* mmap(void* address,
                      size_t length,
                      int protection,
                      int flags,
                      int fd,
                      off_t offset) {
  using Function = void* (*)(void*, size_t, int, int, int, off_t);
  static const Function real = Real<Function>("mmap");
  // Reads and writes through a mapping make no call that could be counted, so the mapping itself
  // is noted. Anonymous mappings usually pass -1 as fd.
  if (Watching() && fd >= 0 && IsSettingsFd(fd))
    NoteUnwatched("mmap");
  return real(address, length, protection, flags, fd, offset);
}

extern "C" ssize_t sendfile(int to, int from, off_t* offset, size_t count) {
  using Function = ssize_t (*)(int, int, off_t*, size_t);
  static const Function real = Real<Function>("sendfile");
  if (Watching() && (IsSettingsFd(from) || IsSettingsFd(to)))
    NoteUnwatched("sendfile");
  return real(to, from, offset, count);
}

extern "C" ssize_t copy_file_range(int from,
                                   off_t* from_offset,
                                   int to,
                                   off_t* to_offset,
                                   size_t length,
                                   unsigned int flags) {
  using Function = ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned int);
  static const Function real = Real<Function>("copy_file_range");
  if (Watching() && (IsSettingsFd(from) || IsSettingsFd(to)))
    NoteUnwatched("copy_file_range");
  return real(from, from_offset, to, to_offset, length, flags);
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  using Function = int (*)(int, int, off_t, off_t);
  static const Function real = Real<Function>("fallocate");
  // It can change the file's size without passing through write() or ftruncate().
  if (Watching() && IsSettingsFd(fd))
    NoteUnwatched("fallocate");
  return real(fd, mode, offset, length);
}

extern "C" int dup(int fd) {
  using Function = int (*)(int);
  static const Function real = Real<Function>("dup");
  if (Watching() && IsSettingsFd(fd))
    NoteUnwatched("dup");
  return real(fd);
}

extern "C" int dup2(int fd, int to) {
  using Function = int (*)(int, int);
  static const Function real = Real<Function>("dup2");
  if (Watching() && IsSettingsFd(fd))
    NoteUnwatched("dup2");
  return real(fd, to);
}

extern "C" int dup3(int fd, int to, int flags) {
  using Function = int (*)(int, int, int);
  static const Function real = Real<Function>("dup3");
  if (Watching() && IsSettingsFd(fd))
    NoteUnwatched("dup3");
  return real(fd, to, flags);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  static const PwriteFunction real = Real<PwriteFunction>("pwrite");
  return WriteAndTrack(fd, [&] { return real(fd, data, size, at); });
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
  return pwrite(fd, data, size, at);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const WriteFunction real = Real<WriteFunction>("write");
  return WriteAndTrack(fd, [&] { return real(fd, data, size); });
}

extern "C" int ftruncate(int fd, off_t size) {
  static const FtruncateFunction real = Real<FtruncateFunction>("ftruncate");
  // Cutting the file counts as its first write if none came before.
  const bool watched = Watching() && IsSettingsFd(fd);
  if (watched)
    NoteWrite();
  const int result = real(fd, size);
  if (watched)
    TakeStep(StepKind::kTruncate);
  return result;
}

extern "C" int truncate(const char* path, off_t size) {
  using Function = int (*)(const char*, off_t);
  static const Function real = Real<Function>("truncate");
  if (Watching() && (IsSettingsPath(path) || MayNameSettingsFile(path)))
    NoteUnwatched("truncate");
  return real(path, size);
}

// The writer's pause between attempts returns at once, and moves its
// monotonic clock on instead: a pause is no moment for the host to act in.
extern "C" int nanosleep(const struct timespec* pause,
                         struct timespec* remaining) {
  using Function = int (*)(const struct timespec*, struct timespec*);
  static const Function real = Real<Function>("nanosleep");
  if (Watching()) {
    ++g_watch.record.pauses;
    // A pause of 1500000 ns counts as 1500 microseconds and moves the clock on by as much. The
    // division drops what is below a microsecond, so 1999 ns count as 1.
    const long long microseconds =
        static_cast<long long>(pause->tv_sec) * 1000000 + pause->tv_nsec / 1000;
    g_watch.record.paused_microseconds += microseconds;
    t_clock_ahead_nanoseconds += microseconds * 1000;
    return 0;
  }
  return real(pause, remaining);
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
  const int result = profile_test::RealClockGettime()(clock, now);
  // Other clocks, and a thread inside a ScopedRealClock, get the real time.
  if (result != 0 || clock != CLOCK_MONOTONIC || t_waiting_for_hosts)
    return result;
  long long nanoseconds = static_cast<long long>(now->tv_sec) * 1000000000 +
                          now->tv_nsec;
  // With a watch begun at 5 s and pauses of 2 ms so far, the answer is 5.002 s however long the
  // hosts took. After the watch the real time runs on with the same 2 ms added.
  if (t_watch_began_nanoseconds >= 0)
    nanoseconds = t_watch_began_nanoseconds;
  nanoseconds += t_clock_ahead_nanoseconds;
  now->tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  now->tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  return result;
}

extern "C" int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  // On 64-bit Linux unsigned long is wide enough for a pointer as well as an int, so one type
  // serves both kinds of command.
  const unsigned long argument = va_arg(args, unsigned long);
  va_end(args);
  return FcntlAndTrack(fd, command, argument);
}

extern "C" int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  const unsigned long argument = va_arg(args, unsigned long);
  va_end(args);
  return FcntlAndTrack(fd, command, argument);
}

extern "C" int close(int fd) {
  static const CloseFunction real = Real<CloseFunction>("close");
  const bool watched = Watching() && IsSettingsFd(fd);
  // Taken out before the real close: afterwards the number is free, and an open() on another
  // thread may get it.
  if (Watching())
    g_watch.record.settings_fds.erase(fd);
  const int result = real(fd);
  // The close is what releases the lease, so a wait placed earlier would be for an open() that
  // cannot return yet. Descriptors outside settings_fds are included, because their leases are
  // followed as well.
  if (Watching())
    LeaseGivenUp(fd);
  if (watched)
    TakeStep(StepKind::kClose);
  return result;
}

extern "C" int rename(const char* from, const char* to) {
  static const RenameFunction real = Real<RenameFunction>("rename");
  // A rename can put another file under the path while the tracked descriptors stay on the old
  // one, so both names are checked.
  if (Watching() && (IsSettingsPath(to) || IsSettingsPath(from) ||
                     MayNameSettingsFile(to) || MayNameSettingsFile(from))) {
    NoteUnwatched("rename");
  }
  return real(from, to);
}

extern "C" int renameat2(int from_dir,
                         const char* from,
                         int to_dir,
                         const char* to,
                         unsigned int flags) {
  static const Renameat2Function real = Real<Renameat2Function>("renameat2");
  if (Watching() && (IsSettingsPath(to) || IsSettingsPath(from) ||
                     MayNameSettingsFile(to) || MayNameSettingsFile(from))) {
    NoteUnwatched("renameat2");
  }
  return real(from_dir, from, to_dir, to, flags);
}
