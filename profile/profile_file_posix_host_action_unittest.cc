// A host writes its settings file at any moment of a write of the profile
// library. This program counts the steps one undisturbed write takes on
// the file (its opens, status calls, reads, lease calls and renames), then,
// for every step and every kind of host write in a table, lands that host
// write right after that step and checks what the write came to:
//
//   - a host that writes by name gets its text kept, with the written key
//     changed, and the write reports success (a host write is a reason to
//     start again, never to give up); a host write that lands after the
//     writer's swap writes over the answer, which is the host's to do;
//   - a host that holds a descriptor open across the write and writes
//     through it afterwards gets its text kept as well; the answer may be
//     lost there, and the write may report failure;
//   - no temporary file is left beside the file.
//
// The host runs on a thread of its own, as a host is a process of its own:
// an open() of its for writing waits while the writer holds a read lease
// on the file. A host write counts as landed when it has finished, or when
// it waits in open() on the writer's lease; once the writer gives the lease
// up, the host's write finishes before the writer goes on.
//
// The steps are seen from inside the writer's own calls: this program
// defines open(), stat(), lstat(), fstat(), pread(), fcntl(), close() and
// renameat2() over the C library's, and runs the host's writes with the
// real ones. A writer that reaches the file through a call this program
// does not step on (openat(), statx(), read() and the like) fails the test
// rather than leaving moments unexplored.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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

struct Exploration {
  std::string path;
  // Steps counted so far, and what each was.
  std::vector<Step> steps;
  // Descriptors the writer opened on the settings file, and those of them
  // it holds a read lease on.
  std::set<int> settings_fds;
  std::set<int> leased_fds;
  // Host parts to land, by the step after which they land.
  std::vector<std::pair<size_t, HostPart>> pending;
  // Steps at which host parts landed.
  std::vector<size_t> landed;
  // How many steps were taken when the writer's last rename onto the file
  // was done.
  size_t steps_at_rename = 0;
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

bool IsSettingsFd(int fd) {
  return g_exploration.settings_fds.count(fd) != 0;
}

// Whether a call given a folder descriptor and a path reaches the file: by
// its path, or through a descriptor with an empty path.
bool ReachesSettingsFile(int dir, const char* path) {
  return IsSettingsPath(path) || (path && !*path && IsSettingsFd(dir));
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
    for (int fd : g_exploration.leased_fds) {
      if (RealFcntl(fd, F_GETLEASE, 0) != F_RDLCK)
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

int OpenAndTrack(const OpenFunction real,
                 const char* path,
                 int flags,
                 mode_t mode) {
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
      g_exploration.leased_fds.insert(fd);
    }
  }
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
  if (Watching() && IsSettingsPath(path))
    NoteUnwatched("openat");
  return real(dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  static const OpenatFunction real = Real<OpenatFunction>("openat64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  if (Watching() && IsSettingsPath(path))
    NoteUnwatched("openat64");
  return real(dir, path, flags, mode);
}

extern "C" int __open_2(const char* path, int flags) {
  static const Open2Function real = Real<Open2Function>("__open_2");
  if (Watching() && IsSettingsPath(path))
    NoteUnwatched("__open_2");
  return real(path, flags);
}

extern "C" int __open64_2(const char* path, int flags) {
  static const Open2Function real = Real<Open2Function>("__open64_2");
  if (Watching() && IsSettingsPath(path))
    NoteUnwatched("__open64_2");
  return real(path, flags);
}

extern "C" int __openat_2(int dir, const char* path, int flags) {
  static const Openat2Function real = Real<Openat2Function>("__openat_2");
  if (Watching() && IsSettingsPath(path))
    NoteUnwatched("__openat_2");
  return real(dir, path, flags);
}

extern "C" int stat(const char* path, struct stat* info) {
  static const StatFunction real = Real<StatFunction>("stat");
  const int result = real(path, info);
  if (result == 0)
    ApplyKeptTimes(info);
  if (Watching() && IsSettingsPath(path))
    TakeStep(StepKind::kStatByName);
  return result;
}

extern "C" int lstat(const char* path, struct stat* info) {
  static const StatFunction real = Real<StatFunction>("lstat");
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
  const int result = real(from_dir, from, to_dir, to, flags);
  if (Watching() && IsSettingsPath(to)) {
    g_exploration.steps_at_rename = g_exploration.steps.size();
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
};

// The file the host starts from, before the write.
struct Fixture {
  const char* name;
  std::string text;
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

const Fixture kFixtures[] = {
    {"KeyPresent",
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\n"
     "ProcessId=12\r\n"},
    // The edit then reads the first line break and the last byte.
    {"SectionMissing", "[Window]\r\nWidth=800\r\nHeight=600"},
    // A value of the same length, which may be written in place while the
    // host holds the file open.
    {"SameLengthValue",
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\n"
     "ProcessId=1234\r\n[Host]\r\nTheme=dark\r\n"},
    {"Large", LargeFile()},
};

// What one write with a host write landed after |step| came to.
struct Outcome {
  bool written = false;
  std::string file;
  std::string host_newest;
  std::vector<std::string> leftovers;
  std::vector<size_t> landed;
  std::vector<Step> steps;
  size_t steps_at_rename = 0;
  std::vector<std::string> unwatched_calls;
};

// Writes the answer with |action| landed after |step|; with |request|, as
// the answer to that request.
Outcome WriteWithHostAction(const ScratchDir& dir,
                            const Fixture& fixture,
                            const HostAction* action,
                            size_t step,
                            const profile::ProfileRequest* request = nullptr) {
  const std::string path = dir.Join("Tessarin.ini");
  WriteFileOrDie(path, fixture.text);
  Host host(path);
  host.set_newest(fixture.text);

  g_exploration = Exploration();
  g_exploration.path = path;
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

  outcome.file = ReadFileOrDie(path);
  outcome.host_newest = host.newest();
  outcome.landed = g_exploration.landed;
  outcome.steps = g_exploration.steps;
  outcome.steps_at_rename = g_exploration.steps_at_rename;
  outcome.unwatched_calls = g_exploration.unwatched_calls;
  for (const std::string& name : ListTree(dir.path())) {
    if (name != "Tessarin.ini")
      outcome.leftovers.push_back(name);
  }
  g_exploration = Exploration();
  return outcome;
}

std::string WithAnswer(std::string text) {
  EXPECT_TRUE(profile::SetValue(&text, kSection, kKey, kValue));
  return text;
}

// Each kind of step that the writer takes on the file, at least once, so
// that host writes land after every kind.
void ExpectEveryKindOfStep(const std::vector<Step>& steps) {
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
  EXPECT_EQ(1, count(StepKind::kRename, false))
      << "an undisturbed write renames onto the file once";
}

// Checks a write that no host disturbed: it stored the answer, took every
// kind of step the exploration lands host writes after, and reached the
// file through no call that this program does not step on.
void CheckUndisturbed(const Fixture& fixture, const Outcome& undisturbed) {
  ASSERT_TRUE(undisturbed.unwatched_calls.empty())
      << "the writer reached the file through "
      << undisturbed.unwatched_calls[0]
      << "(), which this program does not step on";
  ASSERT_TRUE(undisturbed.written);
  ASSERT_EQ(WithAnswer(fixture.text), undisturbed.file);
  ASSERT_TRUE(undisturbed.leftovers.empty());
  ExpectEveryKindOfStep(undisturbed.steps);
  // After the swap the writer only asks whether anyone began to open the
  // file it swapped out.
  for (size_t step = undisturbed.steps_at_rename + 1;
       step < undisturbed.steps.size(); ++step) {
    ASSERT_EQ(StepKind::kLease, undisturbed.steps[step].kind)
        << "step " << step << " after the rename is not a lease call";
  }
}

class HostActionTest : public testing::TestWithParam<Fixture> {};

TEST_P(HostActionTest, EveryHostWriteAtEveryStepIsKept) {
  const Fixture& fixture = GetParam();
  size_t step_count = 0;
  {
    ScratchDir dir;
    const Outcome undisturbed = WriteWithHostAction(dir, fixture, nullptr, 0);
    ASSERT_NO_FATAL_FAILURE(CheckUndisturbed(fixture, undisturbed));
    step_count = undisturbed.steps.size();
  }

  int explored = 0;
  int answer_written_over = 0;
  for (const HostAction& action : kHostActions) {
    printf("%s/%s: %zu steps\n", fixture.name, action.name, step_count);
    for (size_t step = 0; step < step_count; ++step) {
      SCOPED_TRACE(testing::Message() << action.name << " after step " << step
                                      << " of " << step_count);
      ScratchDir dir;
      const Outcome outcome = WriteWithHostAction(dir, fixture, &action, step);
      ++explored;
      EXPECT_TRUE(outcome.unwatched_calls.empty())
          << "the writer reached the file through "
          << outcome.unwatched_calls[0] << "()";
      EXPECT_TRUE(outcome.leftovers.empty())
          << "left beside the file: " << outcome.leftovers[0];
      ASSERT_FALSE(outcome.landed.empty()) << "the host write never landed";
      const std::string answered = WithAnswer(outcome.host_newest);
      if (!action.writes_after_return) {
        EXPECT_TRUE(outcome.written) << "the write reported failure";
      }
      if (outcome.file == answered &&
          (outcome.written || answered == outcome.host_newest)) {
        continue;
      }
      // The host's text without the answer: a host that wrote after the
      // writer's swap wrote over it, and one that holds its descriptor
      // across the write may keep it from being written.
      const bool host_wrote_later =
          action.writes_after_return ||
          std::any_of(outcome.landed.begin(), outcome.landed.end(),
                      [&](size_t at) { return at >= outcome.steps_at_rename; });
      if (outcome.file == outcome.host_newest && host_wrote_later) {
        ++answer_written_over;
        continue;
      }
      ADD_FAILURE() << "the host's text was lost or changed (the write "
                    << (outcome.written ? "reported success" : "failed")
                    << ").\nhost wrote:\n"
                    << outcome.host_newest << "\nfile holds:\n"
                    << outcome.file;
    }
  }
  printf(
      "%s: %d host writes explored, none lost; %d kept the host's text "
      "without the answer\n",
      fixture.name, explored, answer_written_over);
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
  const Fixture raised = {"Raised",
                          "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\n"
                          "ProcessId=12\r\n"};
  const profile::ProfileRequest request = {"Click", "1", 30};
  size_t step_count = 0;
  {
    ScratchDir dir;
    const Outcome undisturbed =
        WriteWithHostAction(dir, raised, nullptr, 0, &request);
    ASSERT_NO_FATAL_FAILURE(CheckUndisturbed(raised, undisturbed));
    step_count = undisturbed.steps.size();
  }
  int answered_before_withdrawal = 0;
  for (const HostAction& action : kWithdrawals) {
    for (size_t step = 0; step < step_count; ++step) {
      SCOPED_TRACE(testing::Message() << action.name << " after step " << step
                                      << " of " << step_count);
      ScratchDir dir;
      const Outcome outcome =
          WriteWithHostAction(dir, raised, &action, step, &request);
      ASSERT_FALSE(outcome.landed.empty()) << "the host write never landed";
      EXPECT_TRUE(outcome.leftovers.empty())
          << "left beside the file: " << outcome.leftovers[0];
      // Whatever the write did, the host's text is what the file holds.
      EXPECT_EQ(outcome.host_newest, outcome.file);
      // Only a write done before the host withdrew the request is reported
      // as stored.
      const bool landed_after_swap =
          std::all_of(outcome.landed.begin(), outcome.landed.end(),
                      [&](size_t at) { return at >= outcome.steps_at_rename; });
      if (outcome.written) {
        EXPECT_TRUE(landed_after_swap)
            << "an answer was written after the request was withdrawn";
        ++answered_before_withdrawal;
      }
    }
  }
  printf("%zu steps, %d writes done before the host withdrew the request\n",
         step_count, answered_before_withdrawal);
}

INSTANTIATE_TEST_SUITE_P(Files,
                         HostActionTest,
                         testing::ValuesIn(kFixtures),
                         [](const testing::TestParamInfo<Fixture>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
