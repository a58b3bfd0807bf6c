// How long a write of the profile library leaves the file unwatched: the
// time from the end of its last look at the file (a status call by name)
// to the start of the rename that replaces it. A host write that lands in
// that window is lost; no writer without a lock shared with the host can
// close it. Prints the median, the 99th percentile and the largest of many
// writes, for a small and a large settings file.
//
// The two moments are taken from inside the writer's own calls: this
// program defines stat() and renameat2() over the C library's.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "profile/profile_file.h"

namespace {

std::string g_path;
struct timespec g_last_look = {};
std::vector<double> g_windows_us;

using StatFunction = int (*)(const char*, struct stat*);
using Renameat2Function =
    int (*)(int, const char*, int, const char*, unsigned int);

double MicrosecondsBetween(const struct timespec& from,
                           const struct timespec& to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) * 1e6 +
         static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e3;
}

}  // namespace

extern "C" int stat(const char* path, struct stat* info) {
  static const StatFunction real =
      reinterpret_cast<StatFunction>(dlsym(RTLD_NEXT, "stat"));
  const int result = real(path, info);
  if (g_path == path)
    clock_gettime(CLOCK_MONOTONIC, &g_last_look);
  return result;
}

extern "C" int renameat2(int from_dir,
                         const char* from,
                         int to_dir,
                         const char* to,
                         unsigned int flags) {
  static const Renameat2Function real =
      reinterpret_cast<Renameat2Function>(dlsym(RTLD_NEXT, "renameat2"));
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (g_path == to)
    g_windows_us.push_back(MicrosecondsBetween(g_last_look, now));
  return real(from_dir, from, to_dir, to, flags);
}

namespace {

std::string SettingsOfSize(size_t size) {
  std::string text = "[Window]\r\n";
  for (int i = 0; text.size() < size; ++i)
    text +=
        "Key" + std::to_string(i) + "=a value of the kind a host stores\r\n";
  return text + "[Live]\r\nClick=1\r\nProcessId=0\r\n";
}

bool WriteFile(const std::string& path, const std::string& content) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file)
    return false;
  const bool written =
      fwrite(content.data(), 1, content.size(), file) == content.size();
  return fclose(file) == 0 && written;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1,
                             static_cast<size_t>(fraction * values.size()));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? atoi(argv[1]) : 2000;
  const char* folder = getenv("BENCHMARK_TMPDIR");
  g_path = std::string(folder && *folder ? folder : "/tmp") +
           "/rename_window_Tessarin.ini";
  printf(
      "\n### The window before the rename: from the last look to the "
      "rename (µs), %d writes\n\n",
      writes);
  printf("| Settings file | Median | 99th percentile | Largest |\n");
  printf("|---|---|---|---|\n");
  const struct {
    const char* label;
    size_t size;
  } kSizes[] = {{"1 KiB", 1024}, {"1 MiB", 1 << 20}};
  for (const auto& size : kSizes) {
    if (!WriteFile(g_path, SettingsOfSize(size.size))) {
      fprintf(stderr, "cannot write %s\n", g_path.c_str());
      return 1;
    }
    g_windows_us.clear();
    const int count = size.size > (64 << 10) ? writes / 10 : writes;
    for (int i = 0; i < count; ++i) {
      const std::string value = std::to_string(i);
      if (!profile::WriteProfileString(g_path, "Live", "ProcessId",
                                       value.c_str())) {
        fprintf(stderr, "write %d failed\n", i);
        return 1;
      }
    }
    if (g_windows_us.empty()) {
      fprintf(stderr, "no rename onto the file was seen\n");
      return 1;
    }
    printf("| %s | %.1f | %.1f | %.1f |\n", size.label,
           Percentile(g_windows_us, 0.5), Percentile(g_windows_us, 0.99),
           Percentile(g_windows_us, 1.0));
  }
  remove(g_path.c_str());
  return 0;
}
