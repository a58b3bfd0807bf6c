// How long a write of the profile library leaves a host's open() for
// writing unseen, and how long it keeps one waiting.
//
// The writer holds a read lease on the settings file and, after it swapped
// the new file in, asks whether anyone is counted as the old file's writer,
// which an open() for writing is from before its permission hooks and its
// lease break. Unseen is only a host whose open() found the file by name
// before the swap and takes its write access after that look: it then
// writes to the old file, which no name holds any more. This prints that
// span of the writer's, from the start of the swap to the end of the look,
// as median, 99th percentile and largest of many writes, for a small and a
// large settings file; and, for scale, how long a whole open() for writing
// of the file takes, within which the host's own span from the name lookup
// to its write access lies.
//
// Then, while another thread writes and flushes large files in the same
// folder, as a busy disk does, it times a host's open() for writing of the
// settings file while writes of the library run one after another: an
// open() that lands while the writer holds its lease waits until the
// writer lets go.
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
#include <atomic>
#include <string>
#include <thread>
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
  // The look that closes the window: asking again for the read lease,
  // which is refused while a writer of the old file is counted.
  if (command == F_SETLEASE && argument == F_RDLCK && g_swapped)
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

// How long a whole open() of the file for writing takes, |count| times,
// |pause_us| apart.
std::vector<double> HostOpenTimes(int count, int pause_us = 0) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    if (pause_us)
      usleep(pause_us);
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

// Writes and flushes large files in |folder| until |stop|.
void LoadTheDisk(const std::string& folder, const std::atomic<bool>* stop) {
  const std::string path = folder + "/rename_window_disk_load";
  const std::string chunk(1 << 20, 'x');
  while (!*stop) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
      return;
    for (int i = 0; i < 64 && !*stop; ++i) {
      if (write(fd, chunk.data(), chunk.size()) < 0)
        break;
    }
    fsync(fd);
    close(fd);
  }
  remove(path.c_str());
}

// How long a host's open() for writing of the settings file takes, |count|
// times, while writes of the library run one after another and the disk
// is busy with other writes.
std::vector<double> HostOpenTimesUnderLoad(const std::string& folder,
                                           int count) {
  std::atomic<bool> stop{false};
  std::thread disk([&] { LoadTheDisk(folder, &stop); });
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Host opens make writes start again or give up; either is fine.
      (void)profile::WriteProfileString(g_path, "Live", "ProcessId",
                                        std::to_string(i).c_str());
    }
  });
  std::vector<double> times = HostOpenTimes(count, /*pause_us=*/2000);
  stop = true;
  writer.join();
  disk.join();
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

  const int host_opens = writes / 4;
  printf(
      "\n### A host's open() for writing while answers are written and the "
      "disk is busy (µs), %d opens\n\n",
      host_opens);
  printf("| Settings file | Median | 99th percentile | Largest |\n");
  printf("|---|---|---|---|\n");
  if (!WriteFile(g_path, SettingsOfSize(1024)))
    return 1;
  const std::string settings_folder = g_path.substr(0, g_path.rfind('/'));
  const std::vector<double> loaded =
      HostOpenTimesUnderLoad(settings_folder, host_opens);
  if (loaded.empty())
    return 1;
  printf("| 1 KiB | %.1f | %.1f | %.1f |\n", Percentile(loaded, 0.5),
         Percentile(loaded, 0.99), Percentile(loaded, 1.0));
  remove(g_path.c_str());
  return 0;
}
