// How long a write of the profile library leaves a host's open() for
// writing unseen. The writer holds a read lease on the settings file, so a
// host that opens it for writing waits and is seen, except one whose open()
// found the file by name before the writer swapped the new file in and
// reaches the lease only after the writer's look at its lease that follows
// the swap: it then writes to the old file, which no name holds any more.
// This prints that span of the writer's, from the start of the swap to the
// end of that look, as median, 99th percentile and largest of many writes,
// for a small and a large settings file; and, for scale, how long a whole
// open() for writing of the file takes, within which the host's own span
// from the name lookup to the lease lies.
//
// The moments are taken from inside the writer's own calls: this program
// defines renameat2() and fcntl() over the C library's.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "profile/profile_file.h"

namespace {

std::string g_path;
struct timespec g_swap_start = {};
struct timespec g_swap_end = {};
bool g_swapped = false;
struct timespec g_last_lease_look = {};
// From the swap's return, and from its call, to the look.
std::vector<double> g_windows_us;
std::vector<double> g_windows_with_swap_us;

using FcntlFunction = int (*)(int, int, ...);
using Renameat2Function =
    int (*)(int, const char*, int, const char*, unsigned int);

double MicrosecondsBetween(const struct timespec& from,
                           const struct timespec& to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) * 1e6 +
         static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e3;
}

}  // namespace

extern "C" int fcntl(int fd, int command, ...) {
  static const FcntlFunction real =
      reinterpret_cast<FcntlFunction>(dlsym(RTLD_NEXT, "fcntl"));
  va_list args;
  va_start(args, command);
  const unsigned long argument = va_arg(args, unsigned long);
  va_end(args);
  const int result = real(fd, command, argument);
  if (command == F_GETLEASE && g_swapped)
    clock_gettime(CLOCK_MONOTONIC, &g_last_lease_look);
  return result;
}

extern "C" int renameat2(int from_dir,
                         const char* from,
                         int to_dir,
                         const char* to,
                         unsigned int flags) {
  static const Renameat2Function real =
      reinterpret_cast<Renameat2Function>(dlsym(RTLD_NEXT, "renameat2"));
  const bool onto_settings = g_path == to;
  if (onto_settings)
    clock_gettime(CLOCK_MONOTONIC, &g_swap_start);
  const int result = real(from_dir, from, to_dir, to, flags);
  if (onto_settings) {
    clock_gettime(CLOCK_MONOTONIC, &g_swap_end);
    g_swapped = true;
  }
  return result;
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

// One write, and the span from its swap to its last look at the lease.
bool MeasureOneWrite(const std::string& value) {
  g_swapped = false;
  g_last_lease_look = {};
  if (!profile::WriteProfileString(g_path, "Live", "ProcessId",
                                   value.c_str())) {
    return false;
  }
  if (g_swapped && g_last_lease_look.tv_sec != 0) {
    g_windows_us.push_back(MicrosecondsBetween(g_swap_end, g_last_lease_look));
    g_windows_with_swap_us.push_back(
        MicrosecondsBetween(g_swap_start, g_last_lease_look));
  }
  return true;
}

// How long a whole open() of the file for writing takes, |count| times.
std::vector<double> HostOpenTimes(int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int fd = open(g_path.c_str(), O_WRONLY | O_CLOEXEC);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (fd < 0)
      break;
    close(fd);
    times.push_back(MicrosecondsBetween(start, end));
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? atoi(argv[1]) : 2000;
  const char* folder = getenv("BENCHMARK_TMPDIR");
  g_path = std::string(folder && *folder ? folder : "/tmp") +
           "/rename_window_Tessarin.ini";
  printf(
      "\n### The window at the swap: from the swap to the writer's look at "
      "its lease (µs), %d writes\n\n",
      writes);
  printf("| Settings file | From | Median | 99th percentile | Largest |\n");
  printf("|---|---|---|---|---|\n");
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
    g_windows_with_swap_us.clear();
    const int count = size.size > (64 << 10) ? writes / 10 : writes;
    for (int i = 0; i < count; ++i) {
      // The file starts with ProcessId=0, which a write of 0 leaves as is.
      if (!MeasureOneWrite(std::to_string(i + 1))) {
        fprintf(stderr, "write %d failed\n", i);
        return 1;
      }
    }
    if (g_windows_us.size() != static_cast<size_t>(count)) {
      fprintf(stderr, "%zu of %d writes showed a swap and a look after it\n",
              g_windows_us.size(), count);
      return 1;
    }
    printf("| %s | the swap's return | %.1f | %.1f | %.1f |\n", size.label,
           Percentile(g_windows_us, 0.5), Percentile(g_windows_us, 0.99),
           Percentile(g_windows_us, 1.0));
    printf("| %s | the swap's call | %.1f | %.1f | %.1f |\n", size.label,
           Percentile(g_windows_with_swap_us, 0.5),
           Percentile(g_windows_with_swap_us, 0.99),
           Percentile(g_windows_with_swap_us, 1.0));
  }
  const std::vector<double> opens = HostOpenTimes(writes);
  if (opens.empty()) {
    fprintf(stderr, "cannot open %s for writing\n", g_path.c_str());
    return 1;
  }
  printf(
      "| (a host's whole open() for writing) | its call | %.1f | %.1f | "
      "%.1f |\n",
      Percentile(opens, 0.5), Percentile(opens, 0.99), Percentile(opens, 1.0));
  remove(g_path.c_str());
  return 0;
}
