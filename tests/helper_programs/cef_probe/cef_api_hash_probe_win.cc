/*
 * Loads the DLL named by the only argument and hands its exports to the shared report, whose
 * result becomes the exit code.
 */
#include <windows.h>

#include <cstdio>

#include "tests/helper_programs/cef_probe/cef_api_hash_probe.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LIBCEF\n", argv[0]);
    return 2;
  }
  // libcef.dll loads chrome_elf.dll from its own folder.
  HMODULE libcef =
      LoadLibraryExA(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!libcef) {
    std::printf("error=LoadLibrary failed with %lu\n", GetLastError());
    return 1;
  }
  // GetProcAddress gives null for a missing export: without cef_version_info the report just omits
  // the version lines.
  return PrintLibcefReport(
      reinterpret_cast<ApiHashFunction>(
          reinterpret_cast<void*>(GetProcAddress(libcef, "cef_api_hash"))),
      reinterpret_cast<VersionInfoFunction>(
          reinterpret_cast<void*>(GetProcAddress(libcef, "cef_version_info"))));
}
