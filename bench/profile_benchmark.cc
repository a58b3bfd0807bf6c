// What the profile module costs against the physical floor: reading a
// value against one plain pass over the same bytes, and a write against
// copying the file once.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "benchmark/benchmark.h"
#include "profile/profile_file.h"
#include "profile/profile_text.h"

namespace {

constexpr size_t kBufferSize = 30;

// A settings file of about |size| bytes whose [Live] section comes last,
// so that a read has to pass over everything.
std::string SettingsOfSize(size_t size, const char* click) {
  std::string text = "; host settings\r\n[Window]\r\n";
  char line[80];
  for (int i = 0; text.size() < size; ++i) {
    std::snprintf(line, sizeof(line),
                  "Key%06d=a value of the kind a host stores\r\n", i);
    text += line;
  }
  text += "[Live]\r\nClick=";
  text += click;
  text += "\r\nProcessId=0\r\n";
  return text;
}

std::string ScratchFile(const char* name) {
  const char* folder = std::getenv("BENCHMARK_TMPDIR");
  return std::string(folder && *folder ? folder : "/tmp") + "/" + name;
}

void WriteFile(const std::string& path, const std::string& content) {
  FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
}

// Reads the whole file, as the floor of reading it needs to.
std::string ReadWholeFile(const std::string& path) {
  std::string content;
  const int fd = open(path.c_str(), O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0)
    return content;
  content.resize(static_cast<size_t>(info.st_size));
  size_t filled = 0;
  ssize_t n;
  while (filled < content.size() &&
         (n = read(fd, &content[filled], content.size() - filled)) > 0) {
    filled += static_cast<size_t>(n);
  }
  close(fd);
  content.resize(filled);
  return content;
}

size_t CountLineBreaks(const std::string& text) {
  size_t lines = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p)))) {
    ++lines;
    ++p;
  }
  return lines;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

void BM_ReadValueInMemory(benchmark::State& state) {
  const std::string text = SettingsOfSize(state.range(0), "0");
  for (auto _ : state)
    benchmark::DoNotOptimize(
        profile::ReadValue(text, "Live", "Click", kBufferSize));
  SetBytes(state);
}

// The floor for a read: one memchr pass for the line breaks.
void BM_LineBreakPassInMemory(benchmark::State& state) {
  const std::string text = SettingsOfSize(state.range(0), "0");
  for (auto _ : state)
    benchmark::DoNotOptimize(CountLineBreaks(text));
  SetBytes(state);
}

void BM_ReadProfileString(benchmark::State& state) {
  const std::string path = ScratchFile("bench-read.ini");
  WriteFile(path, SettingsOfSize(state.range(0), "0"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        profile::ReadProfileString(path, "Live", "Click", kBufferSize));
  }
  SetBytes(state);
  unlink(path.c_str());
}

// The floor for reading the file: read it whole, one memchr pass.
void BM_ReadFileAndLineBreakPass(benchmark::State& state) {
  const std::string path = ScratchFile("bench-read.ini");
  WriteFile(path, SettingsOfSize(state.range(0), "0"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(CountLineBreaks(ReadWholeFile(path)));
  }
  SetBytes(state);
  unlink(path.c_str());
}

void BM_WriteProfileString(benchmark::State& state) {
  const std::string path = ScratchFile("bench-write.ini");
  WriteFile(path, SettingsOfSize(state.range(0), "0"));
  int i = 0;
  for (auto _ : state) {
    // A different value each time, so that every write edits the file.
    if (!profile::WriteProfileString(path, "Live", "ProcessId",
                                     std::to_string(++i).c_str())) {
      state.SkipWithError("the write failed");
      break;
    }
  }
  SetBytes(state);
  unlink(path.c_str());
}

// The floor for an in-place write: open the file for writing, read it
// whole, and write its last line (where the value is) back over itself.
void BM_ReadAndRewriteLastLine(benchmark::State& state) {
  const std::string path = ScratchFile("bench-rewrite.ini");
  WriteFile(path, SettingsOfSize(state.range(0), "0"));
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    const std::string content = ReadWholeFile(path);
    const size_t last = content.rfind('\n', content.size() - 2) + 1;
    benchmark::DoNotOptimize(pwrite(fd, content.data() + last,
                                    content.size() - last,
                                    static_cast<off_t>(last)));
    close(fd);
  }
  SetBytes(state);
  unlink(path.c_str());
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  for (const int64_t size : {1 << 10, 64 << 10, 1 << 20, 16 << 20})
    benchmark->Arg(size);
}

BENCHMARK(BM_ReadValueInMemory)->Apply(Sizes);
BENCHMARK(BM_LineBreakPassInMemory)->Apply(Sizes);
BENCHMARK(BM_ReadProfileString)->Apply(Sizes);
BENCHMARK(BM_ReadFileAndLineBreakPass)->Apply(Sizes);
BENCHMARK(BM_WriteProfileString)->Apply(Sizes);
BENCHMARK(BM_ReadAndRewriteLastLine)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
