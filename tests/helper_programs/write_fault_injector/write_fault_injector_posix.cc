// A preloaded library for tests that makes one replacement of a file fail
// or wait. With FAIL_RENAME_CALL=N in the environment, the process's Nth
// call of rename or renameat2 fails with EIO, as a failing disk would make
// it. With HOLD_RENAME_CALL=N and HOLD_RENAME_WHILE=<path>, the Nth call
// waits as long as <path> exists and then goes through: the writer is alive
// in the middle of a write, with its temporary file beside the target. With
// HOST_SAVES_AFTER_RENAME_CALL=N and HOST_SAVES=<from>:<to>, once the Nth
// call has gone through, <to> is opened with O_TRUNC and given <from>'s
// content, as a host that saves its text by name at that moment does.
// Every other call goes through unchanged. Never shipped.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

int g_calls = 0;

bool IsThisCall(const char* variable) {
  const char* call = getenv(variable);
  return call && g_calls == atoi(call);
}

// Counts the call; waits while asked to, and says whether it must fail.
bool FailThisCall() {
  ++g_calls;
  if (IsThisCall("HOLD_RENAME_CALL")) {
    const char* hold_while = getenv("HOLD_RENAME_WHILE");
    while (hold_while && access(hold_while, F_OK) == 0) {
      const struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  if (IsThisCall("FAIL_RENAME_CALL")) {
    errno = EIO;
    return true;
  }
  return false;
}

// After the call just made: the host's save, when asked for now.
void HostSavesIfAsked() {
  const char* saves = getenv("HOST_SAVES");
  if (!IsThisCall("HOST_SAVES_AFTER_RENAME_CALL") || !saves)
    return;
  const char* colon = strchr(saves, ':');
  if (!colon)
    return;
  const std::string from(saves, colon);
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(colon + 1, O_WRONLY | O_TRUNC | O_CLOEXEC);
  char buffer[4096];
  ssize_t n;
  while (in >= 0 && out >= 0 && (n = read(in, buffer, sizeof(buffer))) > 0) {
    if (write(out, buffer, static_cast<size_t>(n)) != n)
      break;
  }
  if (in >= 0)
    close(in);
  if (out >= 0)
    close(out);
}

}  // namespace

extern "C" int rename(const char* old_path, const char* new_path) {
  using Rename = int (*)(const char*, const char*);
  static const Rename next =
      reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  if (FailThisCall())
    return -1;
  const int result = next(old_path, new_path);
  HostSavesIfAsked();
  return result;
}

extern "C" int renameat2(int old_dir,
                         const char* old_path,
                         int new_dir,
                         const char* new_path,
                         unsigned int flags) {
  using RenameAt2 = int (*)(int, const char*, int, const char*, unsigned int);
  static const RenameAt2 next =
      reinterpret_cast<RenameAt2>(dlsym(RTLD_NEXT, "renameat2"));
  if (FailThisCall())
    return -1;
  const int result = next(old_dir, old_path, new_dir, new_path, flags);
  HostSavesIfAsked();
  return result;
}
