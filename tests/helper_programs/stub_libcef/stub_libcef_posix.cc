#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/helper_programs/stub_libcef/stub_libcef.h"

namespace stub_libcef {

std::string LibraryFolder() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) ||
      !info.dli_fname) {
    return "./";
  }
  // A null buffer makes realpath allocate the result, hence the free, which accepts the null of a
  // failed call too.
  char* resolved = realpath(info.dli_fname, nullptr);
  std::string path = resolved ? resolved : info.dli_fname;
  free(resolved);
  // "/a/libcef.so" gives "/a/"; without a slash, npos + 1 wraps to 0 and the result is empty.
  return path.substr(0, path.rfind('/') + 1);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string SettingsFileIn(const std::string& folder) {
  return folder + "Setting/Tessarin.ini";
}

int CurrentProcessId() {
  return static_cast<int>(getpid());
}

void PauseSeconds(int seconds) {
  unsigned left = static_cast<unsigned>(seconds);
  // sleep returns the seconds still left when a signal handler interrupts it, so the loop finishes
  // the wait.
  while (left > 0)
    left = sleep(left);
}

void RecordMainArgs(const cef_main_args_t* args, std::FILE* record) {
  std::fprintf(record, "argc=%d\n", args->argc);
  for (int i = 0; i < args->argc; ++i)
    std::fprintf(record, "argv%d=%s\n", i, args->argv[i]);
}

}  // namespace stub_libcef

__attribute__((constructor)) static void RecordLoadAtStart() {
  stub_libcef::RecordLoad();
}
