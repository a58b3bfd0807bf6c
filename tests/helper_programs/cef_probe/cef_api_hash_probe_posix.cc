/*
 * Opens the library named by the only argument and hands its exports to the shared report.
 */
#include <dlfcn.h>

#include <cstdio>

#include "tests/helper_programs/cef_probe/cef_api_hash_probe.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LIBCEF\n", argv[0]);
    return 2;
  }
  void* libcef = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!libcef) {
    std::printf("error=%s\n", dlerror());
    return 1;
  }
  // dlsym gives null for a missing export, which PrintLibcefReport tests before calling.
  return PrintLibcefReport(
      reinterpret_cast<ApiHashFunction>(dlsym(libcef, "cef_api_hash")),
      reinterpret_cast<VersionInfoFunction>(dlsym(libcef, "cef_version_info")));
}
