// A preloaded library for tests that stages faults in the calls a process
// makes on its settings file, any file named "Tessarin.ini". Its calls on
// that file are counted from 1 (open, stat, lstat, fstat, pread, pwrite,
// write, ftruncate, fcntl and close); an edit is an open of the file for
// writing. Driven by the environment:
//
//   STEP_LOG=<path>         appends a line per call: the process ID, the
//                           call's number, its name ("edit" for an open
//                           for writing) and, for a write, its offset and
//                           size
//   KILL_AT_STEP=N          the process kills itself with SIGKILL just
//                           before call N; with KILL_AFTER_PAGES=K and a
//                           write as call N, inside it, once its first K
//                           pages went in, as the kernel stops a write
//                           between two pages it copies
//   FAIL_EDIT=N             the first write of the Nth edit fails with
//                           EIO, as a failing disk would make it
//   HOLD_BEFORE_EDIT=N and HOLD_WHILE=<path>
//                           the Nth edit's open waits as long as <path>
//                           exists, then goes through
//   HOST_SAVES_AFTER_EDIT=N and HOST_SAVES=<from>:<to>
//                           once the Nth edit's descriptor is closed, <to>
//                           is opened with O_TRUNC and given <from>'s
//                           content, as a host that saves its text by name
//                           at that moment does
//
// Every other call goes through unchanged. Never shipped.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>

namespace {

constexpr char kSettingsName[] = "Tessarin.ini";
constexpr long kPageSize = 4096;

int g_steps = 0;
int g_edits = 0;
// Descriptors open on the settings file, and the edit each write one
// belongs to.
std::set<int> g_settings_fds;
int g_edit_fd = -1;
int g_edit_number = 0;
bool g_edit_write_failed = false;

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int EnvNumber(const char* variable) {
  const char* value = getenv(variable);
  return value ? atoi(value) : 0;
}

bool IsSettingsPath(const char* path) {
  if (!path)
    return false;
  const char* slash = strrchr(path, '/');
  return strcmp(slash ? slash + 1 : path, kSettingsName) == 0;
}

bool IsSettingsFd(int fd) {
  return g_settings_fds.count(fd) != 0;
}

void Log(const char* call, long long offset = -1, long long size = -1) {
  const char* log = getenv("STEP_LOG");
  if (!log)
    return;
  using Open = int (*)(const char*, int, ...);
  static const Open open_next = Next<Open>("open");
  const int fd = open_next(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  char line[128];
  const int pid = static_cast<int>(getpid());
  const int length =
      offset < 0
          ? snprintf(line, sizeof(line), "%d %d %s\n", pid, g_steps, call)
          : snprintf(line, sizeof(line), "%d %d %s %lld %lld\n", pid, g_steps,
                     call, offset, size);
  if (length > 0 && ::write(fd, line, static_cast<size_t>(length)) < 0) {
    // A log that cannot be written shows as missing steps.
  }
  using Close = int (*)(int);
  static const Close close_next = Next<Close>("close");
  close_next(fd);
}

void Die() {
  kill(getpid(), SIGKILL);
  for (;;)
    pause();
}

// Counts a call on the settings file, logs it, and kills the process
// before it when asked to. Returns the call's number.
int Step(const char* call, long long offset = -1, long long size = -1) {
  ++g_steps;
  Log(call, offset, size);
  if (g_steps == EnvNumber("KILL_AT_STEP") && !getenv("KILL_AFTER_PAGES"))
    Die();
  return g_steps;
}

void HoldIfAsked() {
  if (g_edits != EnvNumber("HOLD_BEFORE_EDIT"))
    return;
  const char* hold_while = getenv("HOLD_WHILE");
  while (hold_while && access(hold_while, F_OK) == 0) {
    const struct timespec pause_time = {0, 10 * 1000 * 1000};
    nanosleep(&pause_time, nullptr);
  }
}

// After the Nth edit's descriptor was closed: the host's save, when asked
// for now.
void HostSavesIfAsked(int edit) {
  const char* saves = getenv("HOST_SAVES");
  if (edit != EnvNumber("HOST_SAVES_AFTER_EDIT") || !saves)
    return;
  const char* colon = strchr(saves, ':');
  if (!colon)
    return;
  using Open = int (*)(const char*, int, ...);
  static const Open open_next = Next<Open>("open");
  const std::string from(saves, colon);
  const int in = open_next(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open_next(colon + 1, O_WRONLY | O_TRUNC | O_CLOEXEC);
  char buffer[4096];
  ssize_t n;
  while (in >= 0 && out >= 0 && (n = ::read(in, buffer, sizeof(buffer))) > 0) {
    if (::write(out, buffer, static_cast<size_t>(n)) != n)
      break;
  }
  using Close = int (*)(int);
  static const Close close_next = Next<Close>("close");
  if (in >= 0)
    close_next(in);
  if (out >= 0)
    close_next(out);
}

int OpenWith(const char* name, const char* path, int flags, mode_t mode) {
  using Open = int (*)(const char*, int, ...);
  const Open next = Next<Open>(name);
  if (!IsSettingsPath(path))
    return next(path, flags, mode);
  const bool edit = (flags & O_ACCMODE) != O_RDONLY;
  if (edit) {
    ++g_edits;
    HoldIfAsked();
  }
  Step(edit ? "edit" : "open");
  const int fd = next(path, flags, mode);
  if (fd >= 0) {
    g_settings_fds.insert(fd);
    if (edit) {
      g_edit_fd = fd;
      g_edit_number = g_edits;
      g_edit_write_failed = false;
    }
  }
  return fd;
}

// Whether this write on the settings file must fail, as FAIL_EDIT asks.
bool FailThisWrite(int fd) {
  if (fd != g_edit_fd || g_edit_number != EnvNumber("FAIL_EDIT") ||
      g_edit_write_failed) {
    return false;
  }
  g_edit_write_failed = true;
  return true;
}

ssize_t PwriteWith(int fd, const void* data, size_t size, off_t offset) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const Pwrite next = Next<Pwrite>("pwrite64");
  if (!IsSettingsFd(fd))
    return next(fd, data, size, offset);
  const int step = Step("pwrite", offset, static_cast<long long>(size));
  if (FailThisWrite(fd)) {
    errno = EIO;
    return -1;
  }
  const int pages = EnvNumber("KILL_AFTER_PAGES");
  if (step == EnvNumber("KILL_AT_STEP") && pages > 0) {
    // The first |pages| pages of the write, up to a page boundary of the
    // file, then the kill.
    const off_t cut = (offset / kPageSize + pages) * kPageSize;
    if (cut > offset && static_cast<size_t>(cut - offset) < size)
      size = static_cast<size_t>(cut - offset);
    const ssize_t n = next(fd, data, size, offset);
    (void)n;
    Die();
  }
  return next(fd, data, size, offset);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode =
      (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int))
                                      : 0;
  va_end(args);
  return OpenWith("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode =
      (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int))
                                      : 0;
  va_end(args);
  return OpenWith("open64", path, flags, mode);
}

extern "C" int stat(const char* path, struct stat* info) {
  using Function = int (*)(const char*, struct stat*);
  static const Function next = Next<Function>("stat");
  if (IsSettingsPath(path))
    Step("stat");
  return next(path, info);
}

extern "C" int lstat(const char* path, struct stat* info) {
  using Function = int (*)(const char*, struct stat*);
  static const Function next = Next<Function>("lstat");
  if (IsSettingsPath(path))
    Step("lstat");
  return next(path, info);
}

extern "C" int fstat(int fd, struct stat* info) {
  using Function = int (*)(int, struct stat*);
  static const Function next = Next<Function>("fstat");
  if (IsSettingsFd(fd))
    Step("fstat");
  return next(fd, info);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  using Function = ssize_t (*)(int, void*, size_t, off_t);
  static const Function next = Next<Function>("pread");
  if (IsSettingsFd(fd))
    Step("pread");
  return next(fd, buffer, size, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  return pread(fd, buffer, size, offset);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  return PwriteWith(fd, data, size, at);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
  return PwriteWith(fd, data, size, at);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using Function = ssize_t (*)(int, const void*, size_t);
  static const Function next = Next<Function>("write");
  if (IsSettingsFd(fd)) {
    Step("write", -1, static_cast<long long>(size));
    if (FailThisWrite(fd)) {
      errno = EIO;
      return -1;
    }
  }
  return next(fd, data, size);
}

extern "C" int ftruncate(int fd, off_t size) {
  using Function = int (*)(int, off_t);
  static const Function next = Next<Function>("ftruncate");
  if (IsSettingsFd(fd))
    Step("ftruncate");
  return next(fd, size);
}

extern "C" int ftruncate64(int fd, off_t size) {
  return ftruncate(fd, size);
}

namespace {

int FcntlWith(const char* name, int fd, int command, unsigned long argument) {
  using Function = int (*)(int, int, ...);
  const Function next = Next<Function>(name);
  if (IsSettingsFd(fd))
    Step("fcntl");
  return next(fd, command, argument);
}

}  // namespace

extern "C" int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  const unsigned long argument = va_arg(args, unsigned long);
  va_end(args);
  return FcntlWith("fcntl", fd, command, argument);
}

extern "C" int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  const unsigned long argument = va_arg(args, unsigned long);
  va_end(args);
  return FcntlWith("fcntl64", fd, command, argument);
}

extern "C" int close(int fd) {
  using Function = int (*)(int);
  static const Function next = Next<Function>("close");
  if (!IsSettingsFd(fd))
    return next(fd);
  Step("close");
  g_settings_fds.erase(fd);
  const bool edit = fd == g_edit_fd;
  if (edit)
    g_edit_fd = -1;
  const int result = next(fd);
  if (edit)
    HostSavesIfAsked(g_edit_number);
  return result;
}
