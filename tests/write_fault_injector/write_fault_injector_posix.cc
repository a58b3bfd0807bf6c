// A preloaded library for tests that makes one replacement of a file fail:
// with FAIL_RENAME_CALL=N in the environment, the process's Nth call of
// rename or renameat2 fails with EIO, as a failing disk would make it.
// Every other call goes through unchanged. Never shipped.

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

int g_calls = 0;

// Whether this call is the one that must fail.
bool FailThisCall() {
  const char* fail_call = getenv("FAIL_RENAME_CALL");
  if (fail_call && ++g_calls == atoi(fail_call)) {
    errno = EIO;
    return true;
  }
  return false;
}

}  // namespace

extern "C" int rename(const char* old_path, const char* new_path) {
  using Rename = int (*)(const char*, const char*);
  static const Rename next =
      reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  return FailThisCall() ? -1 : next(old_path, new_path);
}

extern "C" int renameat2(int old_dir,
                         const char* old_path,
                         int new_dir,
                         const char* new_path,
                         unsigned int flags) {
  using RenameAt2 = int (*)(int, const char*, int, const char*, unsigned int);
  static const RenameAt2 next =
      reinterpret_cast<RenameAt2>(dlsym(RTLD_NEXT, "renameat2"));
  return FailThisCall() ? -1
                        : next(old_dir, old_path, new_dir, new_path, flags);
}
