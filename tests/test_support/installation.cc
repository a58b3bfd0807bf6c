#include "tests/test_support/installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "gtest/gtest.h"
#include "profile/profile_text.h"
#include "tests/test_support/child_process.h"
#include "tests/test_support/expected_api_hashes.h"
#include "tests/test_support/flags.h"

namespace testing_support {

Launcher g_launcher;

namespace {

// Raised through NoteCaseNotRun alone. A plain GTEST_SKIP, used for cases that do not exist on a
// platform, leaves it at 0 and so does not change the program's exit code.
int g_cases_not_run = 0;

}  // namespace

void NoteCaseNotRun() {
  ++g_cases_not_run;
}

const char* Launcher::api_hash() const {
  return wine() ? EXPECTED_CEF_API_HASH_WINDOWS : EXPECTED_CEF_API_HASH_LINUX;
}

int RunInstallationTests(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no installation to run them in.
  if (GTEST_FLAG_GET(list_tests))
    return RUN_ALL_TESTS();
  // InitGoogleTest must come first: it removes GoogleTest's own flags from argv, and ParseFlags
  // fails on an argument that none of these flags takes.
  if (!ParseFlags(argc, argv,
                  {{"executable", &g_launcher.executable},
                   {"libcef", &g_launcher.libcef},
                   {"cef-dir", &g_launcher.cef_dir},
                   {"other-hash-executable", &g_launcher.other_hash_executable},
                   {"probe", &g_launcher.probe},
                   {"lock-holder", &g_launcher.lock_holder},
                   {"parent-launcher", &g_launcher.parent_launcher},
                   {"fault-injector", &g_launcher.fault_injector},
                   {"wine", &g_launcher.wine_setup.loader},
                   {"wineprefix", &g_launcher.wine_setup.prefix},
                   {"winearch", &g_launcher.wine_setup.arch}})) {
    return 2;
  }
  // Exactly one of the two CEF sources must be given: the comparison is true both when neither is
  // set and when both are.
  if (g_launcher.executable.empty() ||
      g_launcher.libcef.empty() == g_launcher.cef_dir.empty()) {
    std::fprintf(stderr,
                 "usage: %s --executable=PATH --libcef=PATH|--cef-dir=DIR "
                 "[--lock-holder=PATH] [--parent-launcher=PATH] "
                 "[--wine=LOADER --wineprefix=DIR "
                 "--winearch=win64|win32]\n",
                 argv[0]);
    return 2;
  }
  // GoogleTest takes ownership of the environment, and it must be registered before RUN_ALL_TESTS
  // for its set-up to run.
  if (g_launcher.wine()) {
    testing::AddGlobalTestEnvironment(
        new WineEnvironment(g_launcher.wine_setup));
  }
  const int result = RUN_ALL_TESTS();
  // Only a result of 0 is replaced, so a real failure is still reported as one when other cases
  // could not run.
  if (result == 0 && g_cases_not_run > 0) {
    std::printf(
        "%d case(s) could not run here (see \"could not run here\" "
        "above); the program exits with %d, a skip\n",
        g_cases_not_run, kSomeCasesCouldNotRunExitCode);
    return kSomeCasesCouldNotRunExitCode;
  }
  return result;
}

std::string ProfileValue(const std::string& text,
                         const char* section,
                         const char* key) {
  return profile::ReadValue(text, section, key, 1024);
}

// Ten digits are enough for the largest 32-bit ID, 4294967295. Only the form is checked:
// "9999999999" and "007" pass, while "0", an empty string and "-1" do not.
bool IsDecimalProcessId(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         text.find_first_not_of("0123456789") == std::string::npos &&
         text != "0";
}

Installation::Installation(const std::string& folder_name,
                           const std::string& executable)
    : dir_(folder_name) {
  executable_ = dir_.Join(g_launcher.wine() ? "subprocess.exe" : "subprocess");
  CopyFileOrDie(executable.empty() ? g_launcher.executable : executable,
                executable_);
  chmod(executable_.c_str(), 0755);
  if (!g_launcher.cef_dir.empty()) {
    // As the host ships it: CEF's runtime files beside the executable.
    for (const auto& entry :
         std::filesystem::directory_iterator(g_launcher.cef_dir)) {
      const std::string name = entry.path().filename().string();
      if (name[0] != '.')
        symlink(std::filesystem::absolute(entry.path()).c_str(),
                dir_.Join(name).c_str());
    }
    return;
  }
  CopyFileOrDie(g_launcher.libcef,
                dir_.Join(g_launcher.wine() ? "libcef.dll" : "libcef.so"));
  ConfigureCef(g_launcher.api_hash(), kCefExitCode);
}

void Installation::ConfigureCef(const std::string& api_hash,
                                int exit_code,
                                bool record_per_process) {
  // Replaces the whole file, so lines added by DisableSettingsSnapshot or HoldCefCall are lost;
  // call those afterwards.
  WriteFileOrDie(dir_.Join("stub_cef.cfg"),
                 "api_hash=" + api_hash +
                     "\nexit_code=" + std::to_string(exit_code) + "\n" +
                     (record_per_process ? "record_per_process=1\n" : ""));
}

void Installation::DisableSettingsSnapshot() {
  const std::string config = dir_.Join("stub_cef.cfg");
  // Rewrites the file with one more line, keeping the hash and exit code that ConfigureCef put
  // there.
  WriteFileOrDie(config, ReadFileOrDie(config) + "snapshot_settings=0\n");
}

void Installation::HoldCefCall(int seconds) {
  const std::string config = dir_.Join("stub_cef.cfg");
  WriteFileOrDie(config, ReadFileOrDie(config) +
                             "hold_seconds=" + std::to_string(seconds) + "\n");
}

void Installation::WriteSettings(const std::string& content) {
  // The result is ignored because the folder already exists from the second call on.
  mkdir(dir_.Join("Setting").c_str(), 0755);
  WriteFileOrDie(settings_path(), content);
  // One billion seconds after the epoch, for both access and modification time: far enough back
  // that a later write shows even on a file system with coarse timestamps.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, settings_path().c_str(), old_times, 0);
}

std::string Installation::Settings() const {
  return ReadFileOrDie(settings_path());
}

struct timespec Installation::SettingsModificationTime() const {
  struct stat info = {};
  stat(settings_path().c_str(), &info);
  return info.st_mtim;
}

pid_t Installation::StartAsync(const std::string& wine_trace_path) const {
  if (g_launcher.wine()) {
    std::vector<std::pair<std::string, std::string>> env =
        g_launcher.wine_setup.Environment();
    if (!wine_trace_path.empty())
      env.emplace_back("WINEDEBUG", "-all,+pid,+process,+profile");
    return StartChild(g_launcher.wine_setup.loader,
                      g_launcher.wine_setup.CommandLine(executable_, {}),
                      dir_.path(), env, std::string(), wine_trace_path);
  }
  return StartChild(executable_, {"renamed-by-test"}, "/");
}

Installation::Run Installation::RunToEnd(const std::vector<std::string>& args) {
  if (g_launcher.wine()) {
    // Clears markers left by earlier starts; otherwise the check below could count one of them and
    // take an attempt that never ran for a good one.
    TakeLoadMarkers();
    const bool real_cef = !g_launcher.cef_dir.empty();
    const ChildResult child = g_launcher.wine_setup.Run(
        executable_, args, dir_.path(), std::string(),
        [this, real_cef](const ChildResult& result) {
          // The real CEF leaves no markers, so there the exit status has to decide.
          return real_cef ? result.exit_status != 1 : TakeLoadMarkers() > 0;
        });
    return {child.exit_status, child.pid};
  }
  // argv[0] is not the executable's path, and the working folder is
  // elsewhere: neither may decide where the settings file is.
  std::vector<std::string> argv = {"renamed-by-test"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ChildResult child = RunChild(executable_, argv, "/");
  TakeLoadMarkers();
  return {child.exit_status, child.pid};
}

pid_t Installation::StartNatively(const NativeStartOptions& options) const {
  ChildOptions child_options;
  child_options.as_nobody = options.as_nobody;
  // A plain start runs without the injector. kill_after_pages only refines kill_at_step and does
  // not load the library by itself.
  if (options.failing_edit || options.host_saves_after_edit ||
      options.kill_at_step || !options.step_log.empty()) {
    // A sanitizer build wants its runtime first among the libraries; the
    // injector only wraps calls on the settings file, so its place does
    // not matter.
    const char* asan_options = getenv("ASAN_OPTIONS");
    child_options.extra_env = {
        {"LD_PRELOAD", g_launcher.fault_injector},
        {"ASAN_OPTIONS", std::string(asan_options ? asan_options : "") +
                             ":verify_asan_link_order=0"}};
    // A zero option sets no variable at all.
    const auto set = [&](const char* name, int value) {
      if (value)
        child_options.extra_env.emplace_back(name, std::to_string(value));
    };
    set("FAIL_EDIT", options.failing_edit);
    set("HOST_SAVES_AFTER_EDIT", options.host_saves_after_edit);
    set("KILL_AT_STEP", options.kill_at_step);
    set("KILL_AFTER_PAGES", options.kill_after_pages);
    if (options.host_saves_after_edit) {
      // The file to copy from and the file to overwrite, joined by a colon.
      child_options.extra_env.emplace_back(
          "HOST_SAVES", options.host_text + ":" + settings_path());
    }
    if (!options.step_log.empty())
      child_options.extra_env.emplace_back("STEP_LOG", options.step_log);
  }
  return StartChild(executable_, {"renamed-by-test"}, child_options);
}

Installation::Run Installation::RunNativelyToEnd(
    const NativeStartOptions& options) const {
  const pid_t child = StartNatively(options);
  return {WaitChild(child), child};
}

long long Installation::MeasureStartMicroseconds() {
  const auto now = [] {
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<long long>(time.tv_sec) * 1000000 + time.tv_nsec / 1000;
  };
  // The median of a few starts, each from the same settings file: one
  // start slowed by other work on the machine (tests run side by side)
  // would stretch the span many times.
  const bool has_settings = FileExists(settings_path());
  const std::string settings = has_settings ? Settings() : std::string();
  constexpr int kStarts = 5;
  std::vector<long long> spans;
  // The settings are restored outside the timed part, so that a flag lowered by one start is
  // raised again for the next. Nothing restores them after the last start: a caller that needs the
  // original text must write it again.
  for (int i = 0; i < kStarts; ++i) {
    if (has_settings)
      WriteSettings(settings);
    const long long started = now();
    RunToEnd();
    spans.push_back(now() - started);
  }
  std::nth_element(spans.begin(), spans.begin() + kStarts / 2, spans.end());
  // Index 2 of five: spans of 900, 5000, 1000, 1200 and 1100 give 1100, and the slow start has no
  // effect.
  return spans[kStarts / 2];
}

int Installation::TakeLoadMarkers() const {
  int markers = 0;
  for (const std::string& name : ListTree(dir_.path())) {
    // A marker counts only if this call removed it, so the next call does not count it again.
    if (name.rfind("loaded.", 0) == 0 && unlink(dir_.Join(name).c_str()) == 0)
      ++markers;
  }
  return markers;
}

bool Installation::CefWasCalled() const {
  // Nothing in this class deletes the record, so one left by an earlier start in the same folder
  // also counts.
  return FileExists(dir_.Join("cef_call.txt"));
}

std::map<std::string, std::string> Installation::CefCall() const {
  std::map<std::string, std::string> record;
  for (const std::string& line :
       SplitLines(ReadFileOrDie(dir_.Join("cef_call.txt")))) {
    // Splits at the first equals sign, so a value may contain more of them. Lines without one are
    // skipped, and a repeated key keeps its last value.
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      record[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return record;
}

std::string Installation::SettingsSeenByCef() const {
  return ReadFileOrDie(dir_.Join("cef_call_settings.ini"));
}

void ExpectCefCalledByThisProcess(const Installation& install,
                                  const Installation::Run& run) {
  // On failure this returns from the helper only; the calling test goes on.
  ASSERT_TRUE(install.CefWasCalled());
  const std::map<std::string, std::string> call = install.CefCall();
  EXPECT_EQ(kCefExitCode, run.exit_status);
  EXPECT_EQ("null", call.at("application"));
  EXPECT_EQ("null", call.at("sandbox_info"));
  // Under Wine run.pid is the loader's Linux process ID, which is not the ID a Windows program
  // sees for itself, so the module handle is compared instead.
  if (g_launcher.wine()) {
    EXPECT_EQ(call.at("module"), call.at("instance"));
  } else {
    EXPECT_EQ(std::to_string(run.pid), call.at("pid"));
  }
}

}  // namespace testing_support
