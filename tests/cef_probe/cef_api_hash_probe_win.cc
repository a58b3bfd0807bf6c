/*
 * Loads the libcef named by its one argument and hands two exports, looked up by name, to
 * PrintLibcefReport, whose result becomes the exit code.
 */
#include <windows.h>

#include <cstdio>

#include "tests/cef_probe/cef_api_hash_probe.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LIBCEF\n", argv[0]);
    return 2;
  }
  HMODULE libcef = LoadLibraryA(argv[1]);
  if (!libcef) {
    std::printf("error=LoadLibrary failed with %lu\n", GetLastError());
    return 1;
  }
  // An export that libcef lacks is passed on as a null pointer.
  return PrintLibcefReport(
      reinterpret_cast<ApiHashFunction>(
          reinterpret_cast<void*>(GetProcAddress(libcef, "cef_api_hash"))),
      reinterpret_cast<VersionInfoFunction>(
          reinterpret_cast<void*>(GetProcAddress(libcef, "cef_version_info"))));
}
