// How long a write of the profile library keeps a host out of its settings
// file. The writer edits the file under a write lease, during which anyone
// else's open() of the file waits in the kernel. This prints:
//
//   - the span the lease is held, from the moment the kernel grants it to
//     the close that gives it up, as median, 99th percentile and largest of
//     many writes, for a small file and for a large one whose answer moves
//     a megabyte;
//   - how long a host's open() for writing of the file takes, 500 times 2
//     ms apart, while writes of the library run one after another;
//   - with --stopped-writer, how long a host's open() waits when the writer
//     is stopped (SIGSTOP) while it holds the lease: the kernel's
//     lease-break-time, after which it takes the lease away.
//
// The moments are taken from inside the writer's own calls: this program
// defines fcntl(), close() and pwrite() over the C library's.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "profile/profile_file.h"

namespace {

int g_leased_fd = -1;
struct timespec g_granted = {};
std::vector<double> g_spans_us;
bool g_stop_in_lease = false;

double MicrosecondsBetween(const struct timespec& from,
                           const struct timespec& to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) * 1e6 +
         static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e3;
}

struct timespec Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

}  // namespace

extern "C" int fcntl(int fd, int command, ...) {
  using Function = int (*)(int, int, ...);
  static const Function real =
      reinterpret_cast<Function>(dlsym(RTLD_NEXT, "fcntl"));
  va_list args;
  va_start(args, command);
  const unsigned long argument = va_arg(args, unsigned long);
  va_end(args);
  const int result = real(fd, command, argument);
  if (command == F_SETLEASE && argument == F_WRLCK && result == 0) {
    g_leased_fd = fd;
    g_granted = Now();
  }
  return result;
}

extern "C" int close(int fd) {
  using Function = int (*)(int);
  static const Function real =
      reinterpret_cast<Function>(dlsym(RTLD_NEXT, "close"));
  const int result = real(fd);
  if (fd == g_leased_fd) {
    g_spans_us.push_back(MicrosecondsBetween(g_granted, Now()));
    g_leased_fd = -1;
  }
  return result;
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  using Function = ssize_t (*)(int, const void*, size_t, off_t);
  static const Function real =
      reinterpret_cast<Function>(dlsym(RTLD_NEXT, "pwrite"));
  if (g_stop_in_lease && fd == g_leased_fd) {
    // Once: resumed, the writer goes on to its end.
    g_stop_in_lease = false;
    raise(SIGSTOP);
  }
  return real(fd, data, size, at);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
  return pwrite(fd, data, size, at);
}

namespace {

std::string g_path;

void WriteFile(const std::string& text) {
  FILE* file = fopen(g_path.c_str(), "wb");
  if (!file || fwrite(text.data(), 1, text.size(), file) != text.size()) {
    perror(g_path.c_str());
    exit(1);
  }
  fclose(file);
}

// A settings file of about |size| bytes with [Live] first, so that an
// answer of another length moves the rest.
std::string SettingsOfSize(size_t size) {
  std::string text = "[Live]\nClick=1\nProcessId=0\n[Window]\n";
  for (int i = 0; text.size() < size; ++i)
    text += "Key" + std::to_string(i) + "=" + std::string(36, 'v') + "\n";
  return text;
}

// Alternates two IDs of other lengths, so that every write moves the rest.
bool WriteOne(int i) {
  return profile::WriteProfileString(g_path, "Live", "ProcessId",
                                     i % 2 ? "7" : "1234567");
}

void PrintRow(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  printf("| %s | %.1f | %.1f | %.1f |\n", what, us[us.size() / 2],
         us[us.size() * 99 / 100], us.back());
}

void LeaseSpans() {
  printf("| Settings file | Median | 99th percentile | Largest |\n");
  printf("|---|---|---|---|\n");
  const struct {
    const char* name;
    size_t size;
    int writes;
  } files[] = {{"1 KiB", 1024, 2000}, {"1 MiB, 1 MiB moved", 1 << 20, 200}};
  for (const auto& file : files) {
    WriteFile(SettingsOfSize(file.size));
    g_spans_us.clear();
    for (int i = 0; i < file.writes; ++i) {
      if (!WriteOne(i)) {
        fprintf(stderr, "a write failed\n");
        exit(1);
      }
    }
    PrintRow(file.name, g_spans_us);
  }
}

void HostOpensDuringWrites() {
  WriteFile(SettingsOfSize(1024));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i)
      (void)WriteOne(i);
  });
  std::vector<double> opens_us;
  for (int i = 0; i < 500; ++i) {
    const struct timespec before = Now();
    const int fd = open(g_path.c_str(), O_WRONLY | O_CLOEXEC);
    opens_us.push_back(MicrosecondsBetween(before, Now()));
    if (fd >= 0)
      close(fd);
    const struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  stop = true;
  writer.join();
  printf("\n| A host's open() for writing, during writes | Median | 99th "
         "percentile | Largest |\n");
  printf("|---|---|---|---|\n");
  PrintRow("1 KiB, 500 opens 2 ms apart", opens_us);
}

void StoppedWriter() {
  WriteFile(SettingsOfSize(1024));
  const pid_t child = fork();
  if (child == 0) {
    g_stop_in_lease = true;
    _exit(WriteOne(0) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, WUNTRACED);
  if (!WIFSTOPPED(status)) {
    fprintf(stderr, "the writer did not stop in its lease\n");
    exit(1);
  }
  const struct timespec before = Now();
  const int fd = open(g_path.c_str(), O_WRONLY | O_CLOEXEC);
  const double waited_s = MicrosecondsBetween(before, Now()) / 1e6;
  if (fd >= 0)
    close(fd);
  kill(child, SIGCONT);
  waitpid(child, &status, 0);
  char break_time[32] = "?";
  if (FILE* file = fopen("/proc/sys/fs/lease-break-time", "r")) {
    if (!fgets(break_time, sizeof(break_time), file))
      strcpy(break_time, "?");
    fclose(file);
    break_time[strcspn(break_time, "\n")] = '\0';
  }
  printf("\nA writer stopped inside its lease: a host's open() waited %.1f s "
         "(lease-break-time %s s)\n",
         waited_s, break_time);
}

}  // namespace

int main(int argc, char** argv) {
  const char* folder = getenv("BENCHMARK_TMPDIR");
  g_path = std::string(folder ? folder : "/tmp") + "/lease_span.ini";
  printf("Write lease held by one write, in µs:\n\n");
  LeaseSpans();
  HostOpensDuringWrites();
  if (argc > 1 && strcmp(argv[1], "--stopped-writer") == 0)
    StoppedWriter();
  unlink(g_path.c_str());
  return 0;
}
