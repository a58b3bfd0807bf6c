// A host writes its settings file at any moment of a write of the profile
// library. This program counts the steps one undisturbed write takes on
// the file (its opens, stats and reads), then, for every step and every
// kind of host write in a table, lands that host write right after that
// step and checks what the write came to:
//
//   - it reports success (a host write is a reason to start again, never
//     to give up);
//   - the file holds the host's newest text with only the written key
//     changed, so no key the host wrote is lost;
//   - no temporary file is left beside it.
//
// The one exception is the window no writer without a shared lock can
// close: a host write between the writer's last look at the file and its
// rename. The test finds that window from the steps themselves and checks
// that it is no wider than the host write's kind allows.
//
// The steps are seen from inside the writer's own calls: this program
// defines open(), stat(), lstat(), fstat(), pread(), close() and
// renameat2() over the C library's, and runs the host's writes with the
// real ones.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "profile/profile_file.h"
#include "profile/profile_text.h"
#include "tests/support/scratch_dir.h"

namespace {

// What a step of the writer was, as the window rules tell them apart.
enum class StepKind { kOpen, kStatByName, kStatByFd, kRead };

struct Step {
  StepKind kind;
  // For a read: whether it returned bytes (not the end of the file).
  bool read_bytes;
};

// A host write landed at a step; |part| counts the parts of one action.
using HostPart = std::function<void()>;

struct Exploration {
  std::string path;
  // Steps counted so far, and what each was.
  std::vector<Step> steps;
  // Descriptors the writer opened on the settings file.
  std::set<int> settings_fds;
  // Host writes to land, by the step after which they land.
  std::vector<std::pair<size_t, HostPart>> pending;
  // Steps at which host writes landed.
  std::vector<size_t> landed;
  // How many steps were taken when the writer's last rename onto the file
  // began (its window ends there).
  size_t steps_at_rename = 0;
  // While the host writes, its calls are not the writer's steps.
  bool in_host = false;
  // A host write "in the same tick": status calls report the file's times
  // as they were before it, as a coarse clock would show them.
  bool fake_times = false;
  struct timespec kept_mtime = {};
  struct timespec kept_ctime = {};
  dev_t kept_dev = 0;
  ino_t kept_ino = 0;
};

Exploration g_exploration;
bool g_active = false;

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using OpenFunction = int (*)(const char*, int, ...);
using StatFunction = int (*)(const char*, struct stat*);
using FstatFunction = int (*)(int, struct stat*);
using PreadFunction = ssize_t (*)(int, void*, size_t, off_t);
using CloseFunction = int (*)(int);
using Renameat2Function =
    int (*)(int, const char*, int, const char*, unsigned int);

bool Watching() {
  return g_active && !g_exploration.in_host;
}

bool IsSettingsPath(const char* path) {
  return path && g_exploration.path == path;
}

void ApplyKeptTimes(struct stat* info) {
  Exploration& e = g_exploration;
  if (e.fake_times && info->st_dev == e.kept_dev &&
      info->st_ino == e.kept_ino) {
    info->st_mtim = e.kept_mtime;
    info->st_ctim = e.kept_ctime;
  }
}

// Counts one step of the writer's and lands the host writes due after it.
void TakeStep(StepKind kind, bool read_bytes = false) {
  Exploration& e = g_exploration;
  e.steps.push_back({kind, read_bytes});
  const size_t step = e.steps.size() - 1;
  for (auto& [at, part] : e.pending) {
    if (at == step && part) {
      e.in_host = true;
      part();
      e.in_host = false;
      part = nullptr;
      e.landed.push_back(step);
    }
  }
}

int OpenAndTrack(const char* real_name,
                 const char* path,
                 int flags,
                 mode_t mode) {
  static const OpenFunction real_open = Real<OpenFunction>("open");
  static const OpenFunction real_open64 = Real<OpenFunction>("open64");
  const OpenFunction real =
      std::string(real_name) == "open" ? real_open : real_open64;
  const int fd = real(path, flags, mode);
  if (Watching() && IsSettingsPath(path)) {
    if (fd >= 0)
      g_exploration.settings_fds.insert(fd);
    TakeStep(StepKind::kOpen);
  }
  return fd;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return OpenAndTrack("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return OpenAndTrack("open64", path, flags, mode);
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
  if (Watching() && g_exploration.settings_fds.count(fd))
    TakeStep(StepKind::kStatByFd);
  return result;
}

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  static const PreadFunction real = Real<PreadFunction>("pread");
  const ssize_t n = real(fd, buffer, size, offset);
  if (Watching() && g_exploration.settings_fds.count(fd))
    TakeStep(StepKind::kRead, n > 0);
  return n;
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  return pread(fd, buffer, size, offset);
}

extern "C" int close(int fd) {
  static const CloseFunction real = Real<CloseFunction>("close");
  if (g_active)
    g_exploration.settings_fds.erase(fd);
  return real(fd);
}

extern "C" int renameat2(int from_dir,
                         const char* from,
                         int to_dir,
                         const char* to,
                         unsigned int flags) {
  static const Renameat2Function real = Real<Renameat2Function>("renameat2");
  if (Watching() && IsSettingsPath(to))
    g_exploration.steps_at_rename = g_exploration.steps.size();
  return real(from_dir, from, to_dir, to, flags);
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

// The host's side: writes through the real calls, and gives each write a
// time of a later tick than any before it, or keeps the times a status
// call showed before, as a write within the same tick would.
class Host {
 public:
  explicit Host(const std::string& path) : path_(path) {}

  // The text the host last left in the file (what it meant to be there,
  // for a write in two parts once both are done).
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

  // open() with O_TRUNC: the file is empty until Finish() writes |text|
  // through the same descriptor (or until never, with an empty |text|).
  void Truncate() {
    truncated_fd_ = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(truncated_fd_, 0);
    MoveToLaterTick(truncated_fd_, false);
    newest_.clear();
  }
  void FinishTruncated(const std::string& text) {
    ASSERT_GE(truncated_fd_, 0);
    ASSERT_EQ(static_cast<ssize_t>(text.size()),
              write(truncated_fd_, text.data(), text.size()));
    MoveToLaterTick(truncated_fd_, false);
    close(truncated_fd_);
    truncated_fd_ = -1;
    newest_ = text;
  }
  void CloseTruncated() {
    if (truncated_fd_ >= 0)
      close(truncated_fd_);
    truncated_fd_ = -1;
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
    Exploration& e = g_exploration;
    e.fake_times = true;
    e.kept_dev = info.st_dev;
    e.kept_ino = info.st_ino;
    e.kept_mtime = info.st_mtim;
    e.kept_ctime = info.st_ctim;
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
  int truncated_fd_ = -1;
  long ticks_ = 0;
};

// What shows a host write to the writer.
enum class Visibility {
  // A new size or new times: any status call, by name or by descriptor.
  kStatus,
  // Another file under the name: a status call by name (a descriptor opened
  // before still shows the old file).
  kName,
  // Only the bytes: a same-size write within the same clock tick.
  kContent,
};

// A kind of host write: its parts, each landing some steps after the one
// before, and which of the writer's looks can see it.
struct HostAction {
  const char* name;
  // Landed right after step |step|; a part may schedule a later part.
  std::function<void(Host* host, size_t step)> land;
  // Which of the writer's looks can see it.
  Visibility visibility;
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
     Visibility::kStatus},
    {"SameSizeSameTick",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) {
         h->RewriteInPlace(h->SameSizeRewrite(), /*same_tick=*/true);
       });
     },
     Visibility::kContent},
    {"Shorter",
     [](Host* host, size_t step) {
       LandLater(host, step,
                 [](Host* h) { h->RewriteInPlace(kHostShorter, false); });
     },
     Visibility::kStatus},
    {"Longer",
     [](Host* host, size_t step) {
       LandLater(host, step,
                 [](Host* h) { h->RewriteInPlace(h->LongerRewrite(), false); });
     },
     Visibility::kStatus},
    {"TruncatedThenWrittenNextStep",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) { h->Truncate(); });
       LandLater(host, step + 1,
                 [](Host* h) { h->FinishTruncated(kHostLonger); });
     },
     Visibility::kStatus},
    {"TruncatedThenWrittenThreeStepsLater",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) { h->Truncate(); });
       LandLater(host, step + 3,
                 [](Host* h) { h->FinishTruncated(kHostShorter); });
     },
     Visibility::kStatus},
    {"TruncatedForGood",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) {
         h->Truncate();
         h->CloseTruncated();
       });
     },
     Visibility::kStatus},
    {"LineAppended",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) { h->Append(kHostAppended); });
     },
     Visibility::kStatus},
    {"ReplacedByRename",
     [](Host* host, size_t step) {
       LandLater(host, step, [](Host* h) { h->ReplaceByRename(kHostLonger); });
     },
     Visibility::kName},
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
};

Outcome WriteWithHostAction(const ScratchDir& dir,
                            const Fixture& fixture,
                            const HostAction* action,
                            size_t step) {
  const std::string path = dir.Join("Tessarin.ini");
  WriteFileOrDie(path, fixture.text);
  Host host(path);
  host.set_newest(fixture.text);

  g_exploration = Exploration();
  g_exploration.path = path;
  if (action)
    action->land(&host, step);
  g_active = true;
  Outcome outcome;
  outcome.written = profile::WriteProfileString(path, kSection, kKey, kValue);
  g_active = false;
  // A part due after the write's last step lands now: the host goes on.
  g_exploration.in_host = true;
  for (auto& [at, part] : g_exploration.pending) {
    if (part)
      part();
  }
  g_exploration.in_host = false;
  host.CloseTruncated();

  outcome.file = ReadFileOrDie(path);
  outcome.host_newest = host.newest();
  outcome.landed = g_exploration.landed;
  outcome.steps = g_exploration.steps;
  outcome.steps_at_rename = g_exploration.steps_at_rename;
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

// The first step of the window in which a host write of |action|'s kind is
// lost: after the writer's last look that can see it, before its rename. A
// same-size write within the same clock tick shows only in the bytes, so
// once the final check (the reads after the writer's last open) has read
// bytes it may change, it goes unseen.
size_t WindowStart(const std::vector<Step>& steps,
                   size_t steps_at_rename,
                   const HostAction& action) {
  const auto sees = [&](StepKind kind) {
    switch (action.visibility) {
      case Visibility::kStatus:
        return kind == StepKind::kStatByName || kind == StepKind::kStatByFd;
      case Visibility::kName:
        return kind == StepKind::kStatByName;
      case Visibility::kContent:
        return kind == StepKind::kOpen;
    }
    return false;
  };
  size_t last_look = steps_at_rename;
  while (last_look > 0 && !sees(steps[last_look - 1].kind))
    --last_look;
  if (last_look == 0)
    return 0;
  if (action.visibility != Visibility::kContent)
    return last_look - 1;
  for (size_t step = last_look; step < steps_at_rename; ++step) {
    if (steps[step].kind == StepKind::kRead && steps[step].read_bytes)
      return step;
  }
  return steps_at_rename;
}

class HostActionTest : public testing::TestWithParam<Fixture> {};

TEST_P(HostActionTest, EveryHostWriteAtEveryStepIsKept) {
  const Fixture& fixture = GetParam();
  size_t step_count = 0;
  std::vector<Step> undisturbed_steps;
  size_t undisturbed_rename = 0;
  {
    ScratchDir dir;
    const Outcome undisturbed = WriteWithHostAction(dir, fixture, nullptr, 0);
    ASSERT_TRUE(undisturbed.written);
    ASSERT_EQ(WithAnswer(fixture.text), undisturbed.file);
    ASSERT_TRUE(undisturbed.leftovers.empty());
    step_count = undisturbed.steps.size();
    undisturbed_steps = undisturbed.steps;
    undisturbed_rename = undisturbed.steps_at_rename;
    ASSERT_GT(step_count, 0u) << "no step of the writer was seen";
    ASSERT_EQ(step_count, undisturbed_rename)
        << "the rename is not the write's last act on the file";
  }

  int in_window = 0;
  int explored = 0;
  for (const HostAction& action : kHostActions) {
    const size_t window =
        WindowStart(undisturbed_steps, undisturbed_rename, action);
    printf("%s/%s: %zu steps, window from step %zu\n", fixture.name,
           action.name, step_count, window);
    // A write the file's status shows is looked for once more, by name,
    // as the last act before the rename: the window is that one step.
    if (action.visibility != Visibility::kContent) {
      EXPECT_EQ(step_count - 1, window)
          << action.name << ": the last look before the rename is not the "
          << "one that sees this host write";
    }
    for (size_t step = 0; step < step_count; ++step) {
      SCOPED_TRACE(testing::Message() << action.name << " after step " << step
                                      << " of " << step_count);
      ScratchDir dir;
      const Outcome outcome = WriteWithHostAction(dir, fixture, &action, step);
      ++explored;
      EXPECT_TRUE(outcome.written) << "the write reported failure";
      EXPECT_TRUE(outcome.leftovers.empty())
          << "left beside the file: " << outcome.leftovers[0];
      ASSERT_FALSE(outcome.landed.empty()) << "the host write never landed";
      // Lost only where a part landed in the window of the attempt that
      // renamed: after its last look, before its rename.
      const size_t attempt_window =
          WindowStart(outcome.steps, outcome.steps_at_rename, action);
      const bool landed_in_window = std::any_of(
          outcome.landed.begin(), outcome.landed.end(), [&](size_t at) {
            return at >= attempt_window && at < outcome.steps_at_rename;
          });
      if (outcome.file == WithAnswer(outcome.host_newest))
        continue;
      if (landed_in_window) {
        ++in_window;
        continue;
      }
      ADD_FAILURE() << "the host's text was lost or changed.\nhost wrote:\n"
                    << outcome.host_newest << "\nfile holds:\n"
                    << outcome.file;
    }
  }
  printf(
      "%s: %d host writes explored, %d lost in the window before the "
      "rename\n",
      fixture.name, explored, in_window);
}

INSTANTIATE_TEST_SUITE_P(Files,
                         HostActionTest,
                         testing::ValuesIn(kFixtures),
                         [](const testing::TestParamInfo<Fixture>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
