#include "tests/helper_programs/stub_libcef/stub_libcef.h"

#include <cstdlib>
#include <cstring>

#include "tests/helper_programs/stub_libcef/unexpected_call.h"
#include "tests/test_support/expected_api_hashes.h"

namespace stub_libcef {
namespace {

struct StubConfig {
  std::string api_hash = EXPECTED_CEF_API_HASH_PLATFORM;
  // What CEF returns for a process that is not a secondary process.
  int exit_code = -1;
  // Each process keeps its own record, for tests that start many at once.
  bool record_per_process = false;
  // Tests with settings files of hundreds of megabytes do without the copy.
  bool snapshot_settings = true;
  // How long cef_execute_process keeps the process after recording the
  // call, as a renderer running a page does; 0 returns at once.
  int hold_seconds = 0;
};

StubConfig ReadConfig(const std::string& folder) {
  StubConfig config;
  std::FILE* file = OpenFile((folder + "stub_cef.cfg").c_str(), "rb");
  if (!file)
    return config;
  char line[256];
  while (std::fgets(line, sizeof(line), file)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (std::strncmp(line, "api_hash=", 9) == 0)
      config.api_hash = line + 9;
    else if (std::strncmp(line, "exit_code=", 10) == 0)
      config.exit_code = std::atoi(line + 10);
    else if (std::strcmp(line, "record_per_process=1") == 0)
      config.record_per_process = true;
    else if (std::strcmp(line, "snapshot_settings=0") == 0)
      config.snapshot_settings = false;
    else if (std::strncmp(line, "hold_seconds=", 13) == 0)
      config.hold_seconds = std::atoi(line + 13);
  }
  std::fclose(file);
  return config;
}

// Copies the settings file as it is now; returns whether it existed.
bool SnapshotSettings(const std::string& folder, const std::string& copy_path) {
  // Only a regular file: opening a FIFO would wait for a writer.
  if (!IsRegularFile(SettingsFileIn(folder)))
    return false;
  std::FILE* source = OpenFile(SettingsFileIn(folder).c_str(), "rb");
  if (!source)
    return false;
  std::FILE* copy = OpenFile(copy_path.c_str(), "wb");
  char buffer[4096];
  size_t n;
  while (copy && (n = std::fread(buffer, 1, sizeof(buffer), source)) > 0)
    std::fwrite(buffer, 1, n, copy);
  if (copy)
    std::fclose(copy);
  std::fclose(source);
  return true;
}

const char* PointerState(const void* pointer) {
  return pointer ? "set" : "null";
}

}  // namespace

void UnexpectedCall(const char* function) {
  std::fprintf(stderr, "stub libcef: unexpected call to %s\n", function);
  if (std::FILE* record =
          OpenFile((LibraryFolder() + "unexpected_call.txt").c_str(), "ab")) {
    std::fprintf(record, "%s\n", function);
    std::fclose(record);
  }
  std::abort();
}

void RecordLoad() {
  const std::string marker =
      LibraryFolder() + "loaded." + std::to_string(CurrentProcessId());
  if (std::FILE* file = OpenFile(marker.c_str(), "wb"))
    std::fclose(file);
}

}  // namespace stub_libcef

extern "C" const char* cef_api_hash(int entry) {
  // Kept for the life of the process, as libcef's own string is.
  static std::string hash;
  if (entry != 0)
    return "";
  hash = stub_libcef::ReadConfig(stub_libcef::LibraryFolder()).api_hash;
  return hash.c_str();
}

extern "C" int cef_execute_process(const cef_main_args_t* args,
                                   cef_app_t* application,
                                   void* windows_sandbox_info) {
  using namespace stub_libcef;
  const std::string folder = LibraryFolder();
  const StubConfig config = ReadConfig(folder);
  // "cef_call.txt" and "cef_call_settings.ini", or with the process ID
  // before the extension.
  const std::string suffix = config.record_per_process
                                 ? "." + std::to_string(CurrentProcessId())
                                 : std::string();
  const char* settings_state =
      !config.snapshot_settings ? "not-copied"
      : SnapshotSettings(folder, folder + "cef_call_settings" + suffix + ".ini")
          ? "present"
          : "missing";

  std::FILE* record =
      OpenFile((folder + "cef_call" + suffix + ".txt").c_str(), "wb");
  if (record) {
    std::fprintf(record, "pid=%d\n", CurrentProcessId());
    std::fprintf(record, "application=%s\n", PointerState(application));
    std::fprintf(record, "sandbox_info=%s\n",
                 PointerState(windows_sandbox_info));
    std::fprintf(record, "settings_file=%s\n", settings_state);
    RecordMainArgs(args, record);
    std::fprintf(record, "exit_code=%d\n", config.exit_code);
    std::fclose(record);
  }
  if (config.hold_seconds > 0)
    PauseSeconds(config.hold_seconds);
  return config.exit_code;
}
