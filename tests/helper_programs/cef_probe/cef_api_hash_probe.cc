#include "tests/helper_programs/cef_probe/cef_api_hash_probe.h"

#include <cstdio>

int PrintLibcefReport(ApiHashFunction api_hash,
                      VersionInfoFunction version_info) {
  if (!api_hash) {
    std::printf("error=no cef_api_hash export\n");
    return 1;
  }
  const char* hash = api_hash(0);
  std::printf("api_hash=%s\n", hash ? hash : "");
  // Entries 0 to 3 are CEF's major, revision, Chromium major and minor;
  // 4 and 5 Chromium's build and patch.
  if (version_info) {
    std::printf("cef_version=%d.%d\n", version_info(0), version_info(1));
    std::printf("chromium_version=%d.%d.%d.%d\n", version_info(2),
                version_info(3), version_info(4), version_info(5));
  }
  std::fflush(stdout);
  return 0;
}
