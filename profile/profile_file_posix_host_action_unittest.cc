// A host writes its settings file at any moment of a write of the profile
// library. This program counts the steps one undisturbed write takes on
// the file (its opens, status calls, reads, lease calls and renames), then,
// for every step and every kind of host write in a table, lands that host
// write right after that step and checks what the write came to. Every row
// states what the writer must have done (replaced the file, written it in
// place, or given up) and what the file must hold:
//
//   - a host that writes by name gets its text kept, with the written key
//     changed, and the write reports success (a host write is a reason to
//     start again, never to give up); a host write that lands after the
//     writer's swap writes over the answer, which is the host's to do;
//   - a host that holds a descriptor open for writing across the write
//     gets its text kept, and the writer gives up without writing unless
//     the host opened the new file after the swap;
//   - with root, a host whose open() a fanotify permission event holds up
//     after it found the file, for no time, 1 ms, 100 ms or until the
//     write has returned, gets its text kept, and the writer never waits
//     for it;
//   - no temporary file is left beside the file.
//
// The host runs on a thread of its own, as a host is a process of its own:
// an open() of its for writing waits while the writer holds a lease on the
// file. A host write counts as landed when it has finished, when it waits
// in open() on the writer's lease, or when a permission event holds its
// open(); once the writer gives a lease up, the host's write finishes
// before the writer goes on.
//
// The steps are seen from inside the writer's own calls: this program
// defines open(), stat(), lstat(), fstat(), pread(), fcntl(), close(),
// renameat2() and the writes over the C library's, and runs the host's
// writes with the real ones. A writer that reaches the file through a call
// this program does not step on (openat() by any name, the 64-bit status
// calls, statx(), read(), readv(), mmap(), sendfile(), a duplicated
// descriptor and the like) fails the test rather than leaving moments
// unexplored. The writer's pauses between attempts return at once, so the
// attempts run out rather than the time.

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "profile/profile_file.h"
#include "profile/profile_text.h"
#include "tests/test_support/scratch_dir.h"

namespace {

// What a step of the writer was.
enum class StepKind { kOpen, kStatByName, kStatByFd, kRead, kLease, kRename };

struct Step {
  StepKind kind;
  // For a read: whether it returned bytes (not the end of the file).
  bool read_bytes;
};

// A part of a host write, run on the host's thread.
using HostPart = std::function<void()>;

// Parts due after the write has returned.
constexpr size_t kAfterWrite = static_cast<size_t>(-1);

// No step: the writer never did it.
constexpr size_t kNever = static_cast<size_t>(-1);

struct Exploration {
  std::string path;
  // Steps counted so far, and what each was.
  std::vector<Step> steps;
  // Descriptors the writer opened on the settings file, and those of them
  // it holds a lease on, with the lease's type.
  std::set<int> settings_fds;
  std::map<int, int> leased_fds;
  // Host parts to land, by the step after which they land.
  std::vector<std::pair<size_t, HostPart>> pending;
  // Steps at which host parts landed.
  std::vector<size_t> landed;
  // The step of the writer's rename onto the file that put its new file
  // under the name for good (a swap it undid does not count), or kNever.
  size_t steps_at_rename = kNever;
  // Whether the name holds the writer's new file, as its renames left it.
  bool swapped = false;
  // Whether the writer wrote the file's own bytes, in place, and the step
  // before which it first did, or kNever.
  bool wrote_in_place = false;
  size_t steps_at_in_place_write = kNever;
  // Whether a host open() waited on the writer's write lease when the
  // writer wrote in place: that host writes after the writer.
  bool host_waited_for_write = false;
  // Pauses the writer took between attempts.
  int pauses = 0;
  // Creating a file beside the settings file fails as in a folder this
  // process may not write.
  bool folder_unwritable = false;
  // Swapping two names fails as on a file system without
  // RENAME_EXCHANGE.
  bool no_exchange = false;
  // Calls of the writer on the file that this program does not step on.
  std::vector<std::string> unwatched_calls;
};

Exploration g_exploration;
bool g_active = false;
// The host's thread runs with the real calls only.
thread_local bool t_in_host = false;

// A host write "in the same tick": status calls report the file's times
// as they were before it, as a coarse clock would show them. Set on the
// host's thread, read on the writer's.
struct KeptTimes {
  std::mutex mutex;
  bool active = false;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};
};
KeptTimes g_kept_times;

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
using ReadFunction = ssize_t (*)(int, void*, size_t);
using PreadvFunction = ssize_t (*)(int, const struct iovec*, int, off_t);
using FcntlFunction = int (*)(int, int, ...);
using CloseFunction = int (*)(int);
using Renameat2Function =
    int (*)(int, const char*, int, const char*, unsigned int);

bool Watching() {
  return g_active && !t_in_host;
}

bool IsSettingsPath(const char* path) {
  return path && g_exploration.path == path;
}

// Whether |path| may name the settings file other than by its full path:
// a relative name, or any path ending in the file's name.
bool MayNameSettingsFile(const char* path) {
  if (!path || IsSettingsPath(path) || g_exploration.path.empty())
    return false;
  const std::string& full = g_exploration.path;
  const std::string name = full.substr(full.rfind('/') + 1);
  const std::string given = path;
  return given == name ||
         (given.size() > name.size() &&
          given.compare(given.size() - name.size(), name.size(), name) == 0 &&
          given[given.size() - name.size() - 1] == '/');
}

bool IsSettingsFd(int fd) {
  return g_exploration.settings_fds.count(fd) != 0;
}

// Whether a call given a folder descriptor and a path reaches the file: by
// its path or another name of it, or through a descriptor with an empty
// path.
bool ReachesSettingsFile(int dir, const char* path) {
  return IsSettingsPath(path) || MayNameSettingsFile(path) ||
         (path && !*path && IsSettingsFd(dir));
}

void NoteUnwatched(const char* call) {
  g_exploration.unwatched_calls.push_back(call);
}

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

// The host: one thread that runs the parts of host writes in order.
class HostThread {
 public:
  HostThread() : thread_([this] { Run(); }) {}
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;
  ~HostThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void Submit(HostPart part) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      parts_.push_back(std::move(part));
    }
    wake_.notify_all();
  }

  // Waits until every part submitted so far has finished, or until one
  // waits in open() on a lease the writer holds.
  void WaitUntilLanded() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!parts_.empty() || running_) {
      lock.unlock();
      if (WaitsOnALease())
        return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "a host write neither finished nor waited on a lease";
        return;
      }
      lock.lock();
      done_.wait_for(lock, std::chrono::microseconds(50));
    }
  }

 private:
  // Whether a host open() waits on a lease of the writer's: the lease then
  // reads as the type it is being broken to.
  static bool WaitsOnALease() {
    for (const auto& [fd, type] : g_exploration.leased_fds) {
      if (RealFcntl(fd, F_GETLEASE, 0) != type)
        return true;
    }
    return false;
  }

  void Run() {
    t_in_host = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !parts_.empty(); });
      if (parts_.empty())
        return;
      HostPart part = std::move(parts_.front());
      parts_.pop_front();
      running_ = true;
      lock.unlock();
      part();
      lock.lock();
      running_ = false;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<HostPart> parts_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

HostThread* g_host_thread = nullptr;

// Counts one step of the writer's and lands the host parts due after it.
void TakeStep(StepKind kind, bool read_bytes = false) {
  Exploration& e = g_exploration;
  e.steps.push_back({kind, read_bytes});
  const size_t step = e.steps.size() - 1;
  bool submitted = false;
  for (auto& [at, part] : e.pending) {
    if (at == step && part) {
      g_host_thread->Submit(std::move(part));
      part = nullptr;
      e.landed.push_back(step);
      submitted = true;
    }
  }
  if (submitted)
    g_host_thread->WaitUntilLanded();
}

// The writer gave a lease up: a host write that waited on it finishes
// before the writer goes on.
void LeaseGivenUp(int fd) {
  if (g_exploration.leased_fds.erase(fd) && g_host_thread)
    g_host_thread->WaitUntilLanded();
}

// A temporary file beside the settings file, as the writer names them.
bool IsBesideSettingsFile(const char* path) {
  const std::string& full = g_exploration.path;
  return path && !full.empty() &&
         std::string(path).rfind(full + ".tmp-", 0) == 0;
}

int OpenAndTrack(const OpenFunction real,
                 const char* path,
                 int flags,
                 mode_t mode) {
  if (Watching() && g_exploration.folder_unwritable && (flags & O_CREAT) &&
      IsBesideSettingsFile(path)) {
    // Root may create files in any folder; this is what anyone else meets
    // in a folder they may not write.
    errno = EACCES;
    return -1;
  }
  if (Watching() && MayNameSettingsFile(path))
    NoteUnwatched("open by another name");
  const int fd = real(path, flags, mode);
  if (Watching() && IsSettingsPath(path)) {
    if (fd >= 0)
      g_exploration.settings_fds.insert(fd);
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
  const int result = RealFcntl(fd, command, argument);
  if (!Watching())
    return result;
  // Every lease of the writer's is followed, on a descriptor opened by an
  // unwatched call too, so that a host write waiting on it is told apart
  // from one still running.
  if (command == F_SETLEASE) {
    if (argument == F_UNLCK) {
      LeaseGivenUp(fd);
    } else if (result == 0) {
      g_exploration.leased_fds[fd] = static_cast<int>(argument);
    }
  }
  if (IsSettingsFd(fd) && (command == F_DUPFD || command == F_DUPFD_CLOEXEC))
    NoteUnwatched("fcntl(F_DUPFD)");
  if (IsSettingsFd(fd) && (command == F_SETLEASE || command == F_GETLEASE))
    TakeStep(StepKind::kLease);
  return result;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static const OpenFunction real = Real<OpenFunction>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenAndTrack(real, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  static const OpenFunction real = Real<OpenFunction>("open64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenAndTrack(real, path, flags, mode);
}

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
  if (Watching() && IsSettingsFd(fd))
    TakeStep(StepKind::kRead, n > 0);
  return n;
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  return pread(fd, buffer, size, offset);
}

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

extern "C" void* mmap(void* address,
                      size_t length,
                      int protection,
                      int flags,
                      int fd,
                      off_t offset) {
  using Function = void* (*)(void*, size_t, int, int, int, off_t);
  static const Function real = Real<Function>("mmap");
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

namespace {

// The writer's own writes on the file: an in-place write.
void NoteInPlaceWrite() {
  Exploration& e = g_exploration;
  if (!e.wrote_in_place) {
    e.steps_at_in_place_write = e.steps.size();
    for (const auto& [fd, type] : e.leased_fds) {
      if (type == F_WRLCK && RealFcntl(fd, F_GETLEASE, 0) != F_WRLCK)
        e.host_waited_for_write = true;
    }
  }
  e.wrote_in_place = true;
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  using Function = ssize_t (*)(int, const void*, size_t, off_t);
  static const Function real = Real<Function>("pwrite");
  if (Watching() && IsSettingsFd(fd))
    NoteInPlaceWrite();
  return real(fd, data, size, at);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
  return pwrite(fd, data, size, at);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using Function = ssize_t (*)(int, const void*, size_t);
  static const Function real = Real<Function>("write");
  if (Watching() && IsSettingsFd(fd))
    NoteInPlaceWrite();
  return real(fd, data, size);
}

extern "C" int ftruncate(int fd, off_t size) {
  using Function = int (*)(int, off_t);
  static const Function real = Real<Function>("ftruncate");
  if (Watching() && IsSettingsFd(fd))
    NoteInPlaceWrite();
  return real(fd, size);
}

// The writer's pause between attempts returns at once: the attempts run
// out, not the time, and a pause is no moment for the host to act in.
extern "C" int nanosleep(const struct timespec* pause,
                         struct timespec* remaining) {
  using Function = int (*)(const struct timespec*, struct timespec*);
  static const Function real = Real<Function>("nanosleep");
  if (Watching()) {
    ++g_exploration.pauses;
    return 0;
  }
  return real(pause, remaining);
}

extern "C" int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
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
  const bool writers = Watching();
  if (writers)
    g_exploration.settings_fds.erase(fd);
  const int result = real(fd);
  if (writers)
    LeaseGivenUp(fd);
  return result;
}

extern "C" int renameat2(int from_dir,
                         const char* from,
                         int to_dir,
                         const char* to,
                         unsigned int flags) {
  static const Renameat2Function real = Real<Renameat2Function>("renameat2");
  if (Watching() && (MayNameSettingsFile(to) || MayNameSettingsFile(from)))
    NoteUnwatched("renameat2 by another name");
  if (Watching() && g_exploration.no_exchange && (flags & RENAME_EXCHANGE)) {
    errno = EINVAL;
    return -1;
  }
  const int result = real(from_dir, from, to_dir, to, flags);
  if (Watching() && IsSettingsPath(to)) {
    Exploration& e = g_exploration;
    if (result == 0) {
      e.swapped = (flags & RENAME_EXCHANGE) ? !e.swapped : true;
      e.steps_at_rename = e.swapped ? e.steps.size() : kNever;
    }
    TakeStep(StepKind::kRename);
  }
  return result;
}

namespace {

using testing_support::ListTree;
using testing_support::ReadFileOrDie;
using testing_support::ScratchDir;
using testing_support::WriteFileOrDie;

constexpr char kSection[] = "Live";
constexpr char kKey[] = "ProcessId";
constexpr char kValue[] = "4242";

// The host's texts. Each keeps keys the writer must not lose. Every file
// the host starts from has this line, which a rewrite of the same size
// changes.
constexpr char kSameSizeLine[] = "Width=800";
constexpr char kSameSizeChangedLine[] = "Width=900";
constexpr char kHostShorter[] = "[Live]\r\nClick=1\r\n";
constexpr char kHostLonger[] =
    "[Window]\r\nWidth=800\r\nHeight=600\r\n[Live]\r\nClick=1\r\n"
    "Start=1\r\nProcessNew=77\r\n[Host]\r\nTheme=dark\r\n";
constexpr char kHostAppended[] = "Volume=3\r\n";
// A host text whose ID is longer than the writer's answer, "4242": cut
// after "ProcessId=1234", what the file holds ends in a value of the
// answer's length.
constexpr char kHostSixDigitId[] =
    "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\nProcessId=123456\r\n";
constexpr char kSixDigitIdCut[] = "ProcessId=1234";
// The host's text once it withdrew the request "Click".
constexpr char kWithdrawnText[] =
    "[Window]\r\nWidth=800\r\n[Live]\r\nClick=0\r\nProcessId=12\r\n";

// The host's side: writes through the real calls on its own thread, and
// gives each write a time of a later tick than any before it, or keeps the
// times a status call showed before, as a write within the same tick
// would.
class Host {
 public:
  explicit Host(const std::string& path) : path_(path) {}
  Host(const Host&) = delete;
  const std::string& path() const { return path_; }
  Host& operator=(const Host&) = delete;
  ~Host() { CloseHeld(); }

  // The text the host last left in the file (what it meant to be there,
  // for a write in parts once all are done).
  const std::string& newest() const { return newest_; }
  void set_newest(const std::string& text) { newest_ = text; }

  // The file's text with one value changed, of the same size.
  std::string SameSizeRewrite() const {
    std::string text = ReadFileOrDie(path_);
    const size_t at = text.find(kSameSizeLine);
    EXPECT_NE(std::string::npos, at);
    if (at != std::string::npos)
      text.replace(at, sizeof(kSameSizeLine) - 1, kSameSizeChangedLine);
    return text;
  }

  // The file's text with a section put before it: longer, and every offset
  // moved.
  std::string LongerRewrite() const {
    return "[Host]\r\nTheme=dark\r\n" + ReadFileOrDie(path_);
  }

  void RewriteInPlace(const std::string& text, bool same_tick) {
    KeepTimesIf(same_tick);
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat before;
    ASSERT_EQ(0, fstat(fd, &before));
    ASSERT_EQ(static_cast<ssize_t>(text.size()),
              pwrite(fd, text.data(), text.size(), 0));
    if (static_cast<size_t>(before.st_size) > text.size()) {
      ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(text.size())));
    }
    MoveToLaterTick(fd, same_tick);
    close(fd);
    newest_ = text;
  }

  // Opens the file for writing and holds the descriptor, as std::ofstream
  // or fopen(path, "w") do until they flush; with |truncate|, the file is
  // empty until WriteHeld() writes through it. |text| is what the host
  // means to write.
  void OpenHeld(bool truncate, const std::string& text) {
    held_fd_ =
        open(path_.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
    ASSERT_GE(held_fd_, 0);
    if (truncate)
      MoveToLaterTick(held_fd_, false);
    newest_ = text;
  }
  // Writes |part| of its text at the held descriptor's position.
  void WriteHeld(const std::string& part) {
    ASSERT_GE(held_fd_, 0);
    ASSERT_EQ(static_cast<ssize_t>(part.size()),
              write(held_fd_, part.data(), part.size()));
    MoveToLaterTick(held_fd_, false);
  }
  void CloseHeld() {
    if (held_fd_ >= 0)
      close(held_fd_);
    held_fd_ = -1;
  }

  void Append(const std::string& line) {
    const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(line.size()),
              write(fd, line.data(), line.size()));
    MoveToLaterTick(fd, false);
    close(fd);
    // What the host appended to is what the file held then.
    newest_ = ReadFileOrDie(path_);
  }

  void ReplaceByRename(const std::string& text) {
    const std::string staged = path_ + ".host";
    WriteFileOrDie(staged, text);
    ASSERT_EQ(0, rename(staged.c_str(), path_.c_str()));
    newest_ = text;
  }

 private:
  void KeepTimesIf(bool same_tick) {
    if (!same_tick)
      return;
    struct stat info;
    ASSERT_EQ(0, stat(path_.c_str(), &info));
    std::lock_guard<std::mutex> lock(g_kept_times.mutex);
    g_kept_times.active = true;
    g_kept_times.dev = info.st_dev;
    g_kept_times.ino = info.st_ino;
    g_kept_times.mtime = info.st_mtim;
    g_kept_times.ctime = info.st_ctim;
  }

  void MoveToLaterTick(int fd, bool same_tick) {
    if (same_tick)
      return;
    // Seconds apart from anything the file showed before.
    ++ticks_;
    const struct timespec times[2] = {{4000000000 + ticks_, 0},
                                      {4000000000 + ticks_, 0}};
    ASSERT_EQ(0, futimens(fd, times));
  }

  const std::string path_;
  std::string newest_;
  int held_fd_ = -1;
  long ticks_ = 0;
};

// A kind of host write: its parts, each landing some steps after the one
// before or after the write, and whether the host writes through a
// descriptor it held across the write once the write has returned.
struct HostAction {
  const char* name;
  // Lands right after step |step|.
  std::function<void(Host* host, size_t step)> land;
  bool writes_after_return;
};

void LandLater(Host* host, size_t step, std::function<void(Host*)> part) {
  g_exploration.pending.emplace_back(step, [host, part] { part(host); });
}

const HostAction kHostActions[] = {
    {"SameSizeLaterTick",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) {
         h->RewriteInPlace(h->SameSizeRewrite(), /*same_tick=*/false);
       });
     },
     false},
    {"SameSizeSameTick",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) {
         h->RewriteInPlace(h->SameSizeRewrite(), /*same_tick=*/true);
       });
     },
     false},
    {"Shorter",
     [](Host* host, size_t step) {
       LandLater(host, step,
                 [](Host* h) { h->RewriteInPlace(kHostShorter, false); });
     },
     false},
    {"Longer",
     [](Host* host, size_t step) {
       LandLater(host, step,
                 [](Host* h) { h->RewriteInPlace(h->LongerRewrite(), false); });
     },
     false},
    {"TruncatedThenWrittenNextStep",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) { h->OpenHeld(true, kHostLonger); });
       LandLater(host, step + 1, [](Host* h) {
         h->WriteHeld(kHostLonger);
         h->CloseHeld();
       });
     },
     false},
    {"TruncatedThenWrittenThreeStepsLater",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) { h->OpenHeld(true, kHostShorter); });
       LandLater(host, step + 3, [](Host* h) {
         h->WriteHeld(kHostShorter);
         h->CloseHeld();
       });
     },
     false},
    {"TruncatedForGood",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) {
         h->OpenHeld(true, "");
         h->CloseHeld();
       });
     },
     false},
    {"LineAppended",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) { h->Append(kHostAppended); });
     },
     false},
    {"ReplacedByRename",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) { h->ReplaceByRename(kHostLonger); });
     },
     false},
    // A host that holds its descriptor across the write: truncated now,
    // its whole text written once the write has returned.
    {"HeldTruncatedThenWrittenAfter",
     [](Host* host, size_t step) {
       LandLater(host, step,
                 [](Host* h) { h->OpenHeld(true, h->SameSizeRewrite()); });
       LandLater(host, kAfterWrite, [](Host* h) {
         h->WriteHeld(h->newest());
         h->CloseHeld();
       });
     },
     true},
    // Truncated, and the first half of the text written now; the second
    // half once the write has returned.
    {"HeldTruncatedHalfNowHalfAfter",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) {
         h->OpenHeld(true, h->SameSizeRewrite());
         h->WriteHeld(h->newest().substr(0, h->newest().size() / 2));
       });
       LandLater(host, kAfterWrite, [](Host* h) {
         h->WriteHeld(h->newest().substr(h->newest().size() / 2));
         h->CloseHeld();
       });
     },
     true},
    // Truncated, and written now up to inside its ID, which then reads as a
    // value of the answer's length; the rest once the write has returned.
    {"HeldTruncatedCutInsideAValue",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) {
         const std::string text = kHostSixDigitId;
         h->OpenHeld(true, text);
         h->WriteHeld(text.substr(
             0, text.find(kSixDigitIdCut) + sizeof(kSixDigitIdCut) - 1));
       });
       LandLater(host, kAfterWrite, [](Host* h) {
         const std::string text = kHostSixDigitId;
         h->WriteHeld(text.substr(text.find(kSixDigitIdCut) +
                                  sizeof(kSixDigitIdCut) - 1));
         h->CloseHeld();
       });
     },
     true},
    // Opened without truncating; the text, of the same size, written over
    // it once the write has returned.
    {"HeldOpenThenSameSizeAfter",
     [](Host* host, size_t step) {
       LandLater(host, step,
                 [](Host* h) { h->OpenHeld(false, h->SameSizeRewrite()); });
       LandLater(host, kAfterWrite, [](Host* h) {
         h->WriteHeld(h->newest());
         h->CloseHeld();
       });
     },
     true},
    // Opened for writing and kept open past the write, then closed with
    // nothing written.
    {"HeldOpenPastTheWrite",
     [](Host* host, size_t step) {
       LandLater(host, step,
                 [](Host* h) { h->OpenHeld(false, ReadFileOrDie(h->path())); });
       LandLater(host, kAfterWrite, [](Host* h) { h->CloseHeld(); });
     },
     true},
};

// What a write must do to the file when no host disturbs it.
enum class WriterAction { kReplaced, kInPlace };

// The file the host starts from, before the write, and how it lies.
struct Fixture {
  const char* name;
  std::string text;
  WriterAction undisturbed;
  // A second name for the file, beside it.
  bool hard_linked = false;
  // The folder may not be written (see Exploration::folder_unwritable).
  bool folder_unwritable = false;
  // Its file system cannot swap two names (Exploration::no_exchange).
  bool no_exchange = false;
};

std::string LargeFile() {
  // Past the read window and the copy's chunk, so that scans and copies
  // take several reads, with the key near the end.
  std::string text = "[Window]\r\nWidth=800\r\n";
  for (int i = 0; text.size() < 150 * 1024; ++i)
    text += "Key" + std::to_string(i) + "=" + std::string(40, 'v') + "\r\n";
  return text + "[Live]\r\nClick=1\r\nProcessId=12\r\n";
}

void PrintTo(const Fixture& fixture, std::ostream* out) {
  *out << fixture.name;
}

constexpr char kKeyPresentText[] =
    "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\nProcessId=12\r\n";
constexpr char kHardLinkName[] = "Tessarin-link.ini";

const Fixture kFixtures[] = {
    {"KeyPresent", kKeyPresentText, WriterAction::kReplaced},
    // The edit then reads the first line break and the last byte.
    {"SectionMissing", "[Window]\r\nWidth=800\r\nHeight=600",
     WriterAction::kReplaced},
    // A value of the same length as the answer.
    {"SameLengthValue",
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\n"
     "ProcessId=1234\r\n[Host]\r\nTheme=dark\r\n",
     WriterAction::kReplaced},
    {"Large", LargeFile(), WriterAction::kReplaced},
    // A replacement would leave the other name on the old text.
    {"HardLinked", kKeyPresentText, WriterAction::kInPlace,
     /*hard_linked=*/true},
    // No file can be made beside it.
    {"FolderUnwritable", kKeyPresentText, WriterAction::kInPlace, false,
     /*folder_unwritable=*/true},
    // A replacement could not be undone for a host that opens the file
    // meanwhile.
    {"NoRenameExchange", kKeyPresentText, WriterAction::kInPlace, false, false,
     /*no_exchange=*/true},
};

// What one write with a host write landed after |step| came to.
struct Outcome {
  bool written = false;
  std::string file;
  std::string host_newest;
  std::vector<std::string> leftovers;
  std::vector<size_t> landed;
  std::vector<Step> steps;
  // The step after which the writer's text was in the file for good: its
  // swap, or its first in-place write; kNever when it wrote nothing.
  size_t written_at = kNever;
  // A host whose open() waited on the in-place write's lease.
  bool host_waited_for_write = false;
  bool replaced = false;
  bool wrote_in_place = false;
  std::vector<std::string> unwatched_calls;

  // Whether the first host part landed once the writer's text was in the
  // file.
  bool HostCameAfterTheWrite() const {
    return !landed.empty() && written_at != kNever &&
           (landed[0] >= written_at || host_waited_for_write);
  }
};

// Lays out |fixture| in |dir| and returns the settings file's path.
std::string LayOut(const ScratchDir& dir, const Fixture& fixture) {
  const std::string path = dir.Join("Tessarin.ini");
  WriteFileOrDie(path, fixture.text);
  if (fixture.hard_linked) {
    EXPECT_EQ(0, link(path.c_str(), dir.Join(kHardLinkName).c_str()));
  }
  return path;
}

// Starts watching the writer's calls on |path|.
void BeginExploration(const std::string& path, const Fixture& fixture) {
  g_exploration = Exploration();
  g_exploration.path = path;
  g_exploration.folder_unwritable = fixture.folder_unwritable;
  g_exploration.no_exchange = fixture.no_exchange;
}

// Fills in what the exploration saw, and ends it.
void EndExploration(const ScratchDir& dir, Outcome* outcome) {
  const Exploration& e = g_exploration;
  outcome->landed = e.landed;
  outcome->steps = e.steps;
  outcome->replaced = e.swapped;
  outcome->wrote_in_place = e.wrote_in_place;
  outcome->written_at =
      e.swapped ? e.steps_at_rename : e.steps_at_in_place_write;
  outcome->host_waited_for_write = !e.swapped && e.host_waited_for_write;
  outcome->unwatched_calls = e.unwatched_calls;
  outcome->file = ReadFileOrDie(e.path);
  for (const std::string& name : ListTree(dir.path())) {
    if (name != "Tessarin.ini" && name != kHardLinkName)
      outcome->leftovers.push_back(name);
  }
  g_exploration = Exploration();
}

// Writes the answer with |action| landed after |step|; with |request|, as
// the answer to that request.
Outcome WriteWithHostAction(const ScratchDir& dir,
                            const Fixture& fixture,
                            const HostAction* action,
                            size_t step,
                            const profile::ProfileRequest* request = nullptr) {
  const std::string path = LayOut(dir, fixture);
  Host host(path);
  host.set_newest(fixture.text);

  BeginExploration(path, fixture);
  if (action)
    action->land(&host, step);
  Outcome outcome;
  {
    HostThread host_thread;
    g_host_thread = &host_thread;
    g_active = true;
    outcome.written =
        request ? profile::WriteProfileStringAnswering(path, kSection, kKey,
                                                       kValue, *request)
                : profile::WriteProfileString(path, kSection, kKey, kValue);
    g_active = false;
    // Parts due after the write's last step land now: the host goes on.
    for (auto& [at, part] : g_exploration.pending) {
      if (part)
        host_thread.Submit(std::move(part));
    }
    host_thread.WaitUntilLanded();
    host_thread.Submit([&host] { host.CloseHeld(); });
    host_thread.WaitUntilLanded();
    g_host_thread = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(g_kept_times.mutex);
    g_kept_times.active = false;
  }
  outcome.host_newest = host.newest();
  EndExploration(dir, &outcome);
  return outcome;
}

std::string WithAnswer(std::string text) {
  EXPECT_TRUE(profile::SetValue(&text, kSection, kKey, kValue));
  return text;
}

// Each kind of step that the writer takes on the file, at least once, so
// that host writes land after every kind.
void ExpectEveryKindOfStep(const std::vector<Step>& steps,
                           WriterAction action) {
  const auto count = [&](StepKind kind, bool read_bytes) {
    return std::count_if(steps.begin(), steps.end(), [&](const Step& step) {
      return step.kind == kind && (kind != StepKind::kRead || read_bytes);
    });
  };
  EXPECT_GT(count(StepKind::kOpen, false), 0) << "no open() was seen";
  EXPECT_GT(count(StepKind::kStatByName, false), 0)
      << "no status call by name was seen";
  EXPECT_GT(count(StepKind::kStatByFd, false), 0)
      << "no status call by descriptor was seen";
  EXPECT_GT(count(StepKind::kRead, true), 0)
      << "no read that returned bytes was seen";
  EXPECT_GT(count(StepKind::kLease, false), 0) << "no lease call was seen";
  EXPECT_EQ(action == WriterAction::kReplaced ? 1 : 0,
            count(StepKind::kRename, false))
      << "an undisturbed write renames onto the file once when it replaces "
         "it, and never when it writes in place";
}

// Checks a write that no host disturbed: it stored the answer as the
// fixture says it must, took every kind of step the exploration lands host
// writes after, and reached the file through no call that this program
// does not step on.
void CheckUndisturbed(const Fixture& fixture, const Outcome& undisturbed) {
  ASSERT_TRUE(undisturbed.unwatched_calls.empty())
      << "the writer reached the file through "
      << undisturbed.unwatched_calls[0]
      << "(), which this program does not step on";
  ASSERT_TRUE(undisturbed.written);
  ASSERT_EQ(WithAnswer(fixture.text), undisturbed.file);
  ASSERT_TRUE(undisturbed.leftovers.empty());
  ASSERT_EQ(fixture.undisturbed == WriterAction::kReplaced,
            undisturbed.replaced);
  ASSERT_EQ(fixture.undisturbed == WriterAction::kInPlace,
            undisturbed.wrote_in_place);
  ExpectEveryKindOfStep(undisturbed.steps, fixture.undisturbed);
  if (fixture.undisturbed != WriterAction::kReplaced)
    return;
  // After the swap the writer only asks whether anyone began to open the
  // file it swapped out, and lets the lease go.
  for (size_t step = undisturbed.written_at + 1;
       step < undisturbed.steps.size(); ++step) {
    ASSERT_EQ(StepKind::kLease, undisturbed.steps[step].kind)
        << "step " << step << " after the rename is not a lease call";
  }
}

// The steps of an undisturbed write of |fixture|, once it is checked.
size_t UndisturbedStepCount(const Fixture& fixture,
                            const profile::ProfileRequest* request = nullptr) {
  ScratchDir dir;
  const Outcome undisturbed =
      WriteWithHostAction(dir, fixture, nullptr, 0, request);
  CheckUndisturbed(fixture, undisturbed);
  return undisturbed.steps.size();
}

// Checks what every row must show: the writer reached the file only
// through watched calls, left nothing beside it, and a host part landed.
void CheckRow(const Outcome& outcome) {
  EXPECT_TRUE(outcome.unwatched_calls.empty())
      << "the writer reached the file through " << outcome.unwatched_calls[0]
      << "()";
  EXPECT_TRUE(outcome.leftovers.empty())
      << "left beside the file: " << outcome.leftovers[0];
  EXPECT_FALSE(outcome.landed.empty()) << "the host write never landed";
}

std::string Describe(const Outcome& outcome) {
  return std::string("the write ") +
         (outcome.written ? "reported success" : "failed") + " (" +
         (outcome.replaced         ? "replaced the file"
          : outcome.wrote_in_place ? "wrote it in place"
                                   : "wrote nothing") +
         ").\nhost wrote:\n" + outcome.host_newest + "\nfile holds:\n" +
         outcome.file;
}

class HostActionTest : public testing::TestWithParam<Fixture> {};

TEST_P(HostActionTest, EveryHostWriteAtEveryStepIsKept) {
  const Fixture& fixture = GetParam();
  const size_t step_count = UndisturbedStepCount(fixture);
  ASSERT_FALSE(HasFatalFailure());

  int explored = 0;
  int answer_written_over = 0;
  int given_up = 0;
  for (const HostAction& action : kHostActions) {
    printf("%s/%s: %zu steps\n", fixture.name, action.name, step_count);
    for (size_t step = 0; step < step_count; ++step) {
      SCOPED_TRACE(testing::Message() << action.name << " after step " << step
                                      << " of " << step_count);
      ScratchDir dir;
      const Outcome outcome = WriteWithHostAction(dir, fixture, &action, step);
      ++explored;
      CheckRow(outcome);
      const std::string answered = WithAnswer(outcome.host_newest);
      const bool came_after = outcome.HostCameAfterTheWrite();
      if (action.writes_after_return && !came_after) {
        // The host had the file open for writing before the writer's text
        // was in it: the writer must give up, whatever it read, with the
        // file as the host leaves it.
        EXPECT_FALSE(outcome.written) << Describe(outcome);
        EXPECT_FALSE(outcome.replaced || outcome.wrote_in_place)
            << Describe(outcome);
        EXPECT_EQ(outcome.host_newest, outcome.file) << Describe(outcome);
        ++given_up;
        continue;
      }
      // A host write by name is a reason to start again, never to give
      // up; the file holds the host's text with the answer, or, where the
      // host wrote after the writer's text was in, the host's own.
      EXPECT_TRUE(outcome.written) << Describe(outcome);
      EXPECT_TRUE(outcome.replaced || outcome.wrote_in_place)
          << Describe(outcome);
      if (outcome.file == answered)
        continue;
      if (came_after && outcome.file == outcome.host_newest) {
        ++answer_written_over;
        continue;
      }
      ADD_FAILURE() << "the host's text was lost or changed: "
                    << Describe(outcome);
    }
  }
  printf(
      "%s: %d host writes explored, %s; %d kept the host's text without the "
      "answer; %d times the writer gave up to a host that had the file "
      "open\n",
      fixture.name, explored,
      HasFailure() ? "SOME LOST OR CHANGED" : "none lost", answer_written_over,
      given_up);
}

// The host withdraws the request the write answers, "Click" raised, by
// each way of writing: a write that starts again afterwards finds it gone
// and writes nothing.
const HostAction kWithdrawals[] = {
    {"LoweredInPlace",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) {
         h->RewriteInPlace(kWithdrawnText, /*same_tick=*/false);
       });
     },
     false},
    {"LoweredByRename",
     [](Host* host, size_t step) {
       LandLater(host, step,
                 [](Host* h) { h->ReplaceByRename(kWithdrawnText); });
     },
     false},
    // Emptied while the host rewrites the file through its descriptor,
    // which it writes once the write has returned.
    {"EmptiedWhileRewritten",
     [](Host* host, size_t step) {
       LandLater(host, step,
                 [](Host* h) { h->OpenHeld(true, kWithdrawnText); });
       LandLater(host, kAfterWrite, [](Host* h) {
         h->WriteHeld(kWithdrawnText);
         h->CloseHeld();
       });
     },
     true},
    {"EmptiedForGood",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) {
         h->OpenHeld(true, "");
         h->CloseHeld();
       });
     },
     false},
};

TEST(WithdrawnRequestTest, AWriteThatStartsAgainAnswersOnlyAStandingRequest) {
  const Fixture raised = {"Raised", kKeyPresentText, WriterAction::kReplaced};
  const profile::ProfileRequest request = {"Click", "1", 30};
  const size_t step_count = UndisturbedStepCount(raised, &request);
  ASSERT_FALSE(HasFatalFailure());
  int answered_before_withdrawal = 0;
  for (const HostAction& action : kWithdrawals) {
    for (size_t step = 0; step < step_count; ++step) {
      SCOPED_TRACE(testing::Message() << action.name << " after step " << step
                                      << " of " << step_count);
      ScratchDir dir;
      const Outcome outcome =
          WriteWithHostAction(dir, raised, &action, step, &request);
      CheckRow(outcome);
      // Whatever the write did, the host's text is what the file holds.
      EXPECT_EQ(outcome.host_newest, outcome.file);
      // The answer is stored, and reported, exactly when it went in before
      // the host withdrew the request.
      EXPECT_EQ(outcome.HostCameAfterTheWrite(), outcome.written)
          << Describe(outcome);
      if (outcome.written)
        ++answered_before_withdrawal;
    }
  }
  printf("%zu steps, %d writes done before the host withdrew the request\n",
         step_count, answered_before_withdrawal);
}

// The hand-off's two writes: the ID, then the flag lowered over it. A host
// that saves its whole text from memory in between, with the flag raised
// and an ID of before, keeps its request: the flag is lowered only over
// the ID this process stored.
TEST(AnswerThenLowerTest, FlagIsLoweredOnlyOverTheStoredId) {
  const std::string raised = kKeyPresentText;
  struct Case {
    const char* name;
    bool host_saves_between;
    const char* expected;
  };
  const Case cases[] = {
      {"Undisturbed", false,
       "[Window]\r\nWidth=800\r\n[Live]\r\nClick=0\r\nProcessId=4242\r\n"},
      {"HostSavesItsTextBetween", true, kKeyPresentText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.Join("Tessarin.ini");
    WriteFileOrDie(path, raised);
    const profile::ProfileRequest request = {"Click", "1", 30};
    ASSERT_TRUE(profile::WriteProfileStringAnswering(path, kSection, kKey,
                                                     kValue, request));
    if (c.host_saves_between)
      WriteFileOrDie(path, raised);
    profile::ProfileRequest lowering = request;
    lowering.stored_key = kKey;
    lowering.stored_value = kValue;
    EXPECT_EQ(!c.host_saves_between,
              profile::WriteProfileStringAnswering(path, kSection, "Click", "0",
                                                   lowering));
    EXPECT_EQ(c.expected, ReadFileOrDie(path));
  }
}

// How long a permission event holds the host's open() up.
enum class Hold {
  kNoTime,
  kOneMillisecond,
  kHundredMilliseconds,
  kUntilReturn
};

const char* HoldName(Hold hold) {
  switch (hold) {
    case Hold::kNoTime:
      return "NoTime";
    case Hold::kOneMillisecond:
      return "OneMillisecond";
    case Hold::kHundredMilliseconds:
      return "HundredMilliseconds";
    case Hold::kUntilReturn:
      return "UntilTheWriteReturns";
  }
  return "?";
}

// How long the writer may take, at most, before a host held until the
// write returns is let go anyway, and the writer is found to have waited
// for it.
constexpr auto kWriterWaitedLimit = std::chrono::seconds(30);

// A host whose open() of the settings file for writing a fanotify
// permission event holds up after its path walk found the file, as a slow
// permission hook, a security module or a preempted thread would: the
// file's writer is counted from there on, and the lease is broken only
// once the open() goes on. The host truncates the file and writes its
// whole text once let go. Every other open() of the file, the writer's,
// is let through at once.
class PermissionHeldHost {
 public:
  // Returns false, with |why|, where this process may not use permission
  // events (they need CAP_SYS_ADMIN).
  static bool Available(std::string* why) {
    const int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fd < 0) {
      *why = std::string("fanotify_init(FAN_CLASS_CONTENT): ") +
             strerror(errno) + "; permission events need root";
      return false;
    }
    close(fd);
    return true;
  }

  PermissionHeldHost(const std::string& path, Hold hold, std::string text)
      : path_(path), hold_(hold), text_(std::move(text)) {}
  PermissionHeldHost(const PermissionHeldHost&) = delete;
  PermissionHeldHost& operator=(const PermissionHeldHost&) = delete;
  ~PermissionHeldHost() { Finish(); }

  // Marks the file the name leads to now, starts the host's open() and
  // returns once a permission event holds it.
  void Start() {
    fanotify_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID,
                              O_RDONLY | O_LARGEFILE);
    ASSERT_GE(fanotify_, 0) << strerror(errno);
    ASSERT_EQ(0, fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD,
                               path_.c_str()))
        << strerror(errno);
    listener_ = std::thread([this] { Listen(); });
    host_ = std::thread([this] { Open(); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30),
                      [this] { return held_ || host_done_; });
    EXPECT_TRUE(held_) << "no permission event held the host's open()";
  }

  // The write returned: a host held until then is let go, and its write
  // finishes.
  void WriteReturned() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      write_returned_ = true;
    }
    changed_.notify_all();
  }

  void Finish() {
    WriteReturned();
    if (host_.joinable())
      host_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    if (listener_.joinable())
      listener_.join();
    if (fanotify_ >= 0)
      close(fanotify_);
    fanotify_ = -1;
  }

  bool writer_waited() const { return writer_waited_; }
  const std::string& text() const { return text_; }

 private:
  void Open() {
    t_in_host = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      host_tid_ = static_cast<pid_t>(syscall(SYS_gettid));
    }
    const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd >= 0) {
      EXPECT_EQ(static_cast<ssize_t>(text_.size()),
                write(fd, text_.data(), text_.size()));
      close(fd);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      host_done_ = true;
    }
    changed_.notify_all();
  }

  void Allow(int event_fd) {
    const struct fanotify_response response = {event_fd, FAN_ALLOW};
    EXPECT_EQ(static_cast<ssize_t>(sizeof(response)),
              ::write(fanotify_, &response, sizeof(response)));
    close(event_fd);
  }

  // Whether the host's held open() may go on now.
  bool MayLetGo(std::chrono::steady_clock::time_point held_at) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    switch (hold_) {
      case Hold::kNoTime:
        return true;
      case Hold::kOneMillisecond:
        return now >= held_at + std::chrono::milliseconds(1);
      case Hold::kHundredMilliseconds:
        return now >= held_at + std::chrono::milliseconds(100);
      case Hold::kUntilReturn:
        if (write_returned_)
          return true;
        if (now >= held_at + kWriterWaitedLimit) {
          writer_waited_ = true;
          return true;
        }
        return false;
    }
    return true;
  }

  // Answers permission events: the writer's at once, the host's as its
  // hold says. Polls, so that a held host never keeps the writer's own
  // events waiting.
  void Listen() {
    t_in_host = true;
    int held_fd = -1;
    auto held_at = std::chrono::steady_clock::now();
    for (;;) {
      if (held_fd >= 0 && MayLetGo(held_at)) {
        Allow(held_fd);
        held_fd = -1;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && held_fd < 0)
          return;
      }
      struct pollfd ready = {fanotify_, POLLIN, 0};
      if (poll(&ready, 1, 1) <= 0)
        continue;
      alignas(struct fanotify_event_metadata) char buffer[4096];
      const ssize_t n = ::read(fanotify_, buffer, sizeof(buffer));
      if (n <= 0)
        continue;
      auto* event = reinterpret_cast<struct fanotify_event_metadata*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(event, left);
           event = FAN_EVENT_NEXT(event, left)) {
        if (!(event->mask & FAN_OPEN_PERM)) {
          if (event->fd >= 0)
            close(event->fd);
          continue;
        }
        bool is_host;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          is_host = event->pid == host_tid_ && !held_ && held_fd < 0;
          if (is_host)
            held_ = true;
        }
        if (!is_host) {
          Allow(event->fd);
          continue;
        }
        held_fd = event->fd;
        held_at = std::chrono::steady_clock::now();
        changed_.notify_all();
      }
    }
  }

  const std::string path_;
  const Hold hold_;
  const std::string text_;
  int fanotify_ = -1;
  std::thread listener_;
  std::thread host_;
  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t host_tid_ = 0;
  bool held_ = false;
  bool host_done_ = false;
  bool write_returned_ = false;
  bool stopping_ = false;
  std::atomic<bool> writer_waited_{false};
};

// Writes the answer with a host whose open() a permission event holds,
// started after |step|.
Outcome WriteWithHeldHost(const ScratchDir& dir,
                          const Fixture& fixture,
                          Hold hold,
                          size_t step,
                          bool* writer_waited) {
  const std::string path = LayOut(dir, fixture);
  PermissionHeldHost host(path, hold, kHostLonger);
  BeginExploration(path, fixture);
  g_exploration.pending.emplace_back(step, [&host] { host.Start(); });
  Outcome outcome;
  {
    HostThread host_thread;
    g_host_thread = &host_thread;
    g_active = true;
    outcome.written = profile::WriteProfileString(path, kSection, kKey, kValue);
    g_active = false;
    host.WriteReturned();
    host_thread.WaitUntilLanded();
    g_host_thread = nullptr;
  }
  host.Finish();
  *writer_waited = host.writer_waited();
  outcome.host_newest = host.text();
  EndExploration(dir, &outcome);
  return outcome;
}

struct HeldHostRow {
  Fixture fixture;
  Hold hold;
};

void PrintTo(const HeldHostRow& row, std::ostream* out) {
  *out << row.fixture.name << "/" << HoldName(row.hold);
}

class PermissionHeldHostTest : public testing::TestWithParam<HeldHostRow> {};

// However long the host's open() is held between finding the file and
// breaking the lease, its whole text ends up in the file: the writer never
// moves the name away from a file whose writer is counted, and never waits
// for the host either.
TEST_P(PermissionHeldHostTest, HostHeldInOpenAtEveryStepKeepsItsText) {
  std::string why;
  if (!PermissionHeldHost::Available(&why))
    GTEST_SKIP() << "could not run here: " << why;
  const HeldHostRow& row = GetParam();
  const size_t step_count = UndisturbedStepCount(row.fixture);
  ASSERT_FALSE(HasFatalFailure());
  int given_up = 0, answered = 0, written_over = 0;
  for (size_t step = 0; step < step_count; ++step) {
    SCOPED_TRACE(testing::Message()
                 << "held after step " << step << " of " << step_count);
    ScratchDir dir;
    bool writer_waited = false;
    const Outcome outcome =
        WriteWithHeldHost(dir, row.fixture, row.hold, step, &writer_waited);
    CheckRow(outcome);
    EXPECT_FALSE(writer_waited)
        << "the write did not return while the host's open() was held";
    const std::string with_answer = WithAnswer(outcome.host_newest);
    if (!outcome.written) {
      EXPECT_EQ(outcome.host_newest, outcome.file) << Describe(outcome);
      ++given_up;
    } else if (outcome.file == with_answer) {
      ++answered;
    } else {
      EXPECT_EQ(outcome.host_newest, outcome.file) << Describe(outcome);
      ++written_over;
    }
    // Held until the write returned, a host whose open() found the file
    // before the writer's text was in keeps the writer from storing
    // anything.
    if (row.hold == Hold::kUntilReturn && !outcome.HostCameAfterTheWrite()) {
      EXPECT_FALSE(outcome.written) << Describe(outcome);
      EXPECT_FALSE(outcome.replaced || outcome.wrote_in_place)
          << Describe(outcome);
    }
  }
  printf(
      "%s/%s: %zu steps, %s; gave up %d, answered %d, host wrote over "
      "the answer %d\n",
      row.fixture.name, HoldName(row.hold), step_count,
      HasFailure() ? "SOME LOST OR CHANGED" : "none lost", given_up, answered,
      written_over);
}

std::vector<HeldHostRow> HeldHostRows() {
  std::vector<HeldHostRow> rows;
  for (const Fixture& fixture : kFixtures) {
    // The replacement, one copied in several chunks, and the in-place
    // write.
    const std::string name = fixture.name;
    if (name != "KeyPresent" && name != "Large" && name != "HardLinked")
      continue;
    for (Hold hold : {Hold::kNoTime, Hold::kOneMillisecond,
                      Hold::kHundredMilliseconds, Hold::kUntilReturn}) {
      rows.push_back({fixture, hold});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Files,
                         PermissionHeldHostTest,
                         testing::ValuesIn(HeldHostRows()),
                         [](const testing::TestParamInfo<HeldHostRow>& info) {
                           return std::string(info.param.fixture.name) + "_" +
                                  HoldName(info.param.hold);
                         });

INSTANTIATE_TEST_SUITE_P(Files,
                         HostActionTest,
                         testing::ValuesIn(kFixtures),
                         [](const testing::TestParamInfo<Fixture>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
