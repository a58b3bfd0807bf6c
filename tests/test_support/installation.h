// Scratch installations of the sub-process executable for tests: the
// executable, the stand-in libcef beside it and the host's settings folder,
// started natively or, for a Windows build, under Wine.

#ifndef TESTS_TEST_SUPPORT_INSTALLATION_H_
#define TESTS_TEST_SUPPORT_INSTALLATION_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/test_support/scratch_dir.h"
#include "tests/test_support/wine.h"

namespace testing_support {

// What the stand-in libcef returns unless a test configures otherwise.
constexpr int kCefExitCode = 42;

// How the executable under test is started; set from the command line.
struct Launcher {
  std::string executable;
  // The stand-in libcef, or (|cef_dir|) the real CEF's runtime files:
  // libcef, its resources and locales.
  std::string libcef;
  std::string cef_dir;
  // The executable built to expect another API hash, and the libcef probe
  // (real CEF tests).
  std::string other_hash_executable;
  std::string probe;
  std::string lock_holder;
  // The Windows program that starts the executable as its parent.
  std::string parent_launcher;
  // The preloaded library that stages faults in the calls on the settings
  // file (Linux, see NativeStartOptions).
  std::string fault_injector;
  // With an empty loader, a native run.
  WineSetup wine_setup;

  bool wine() const { return !wine_setup.loader.empty(); }
  // The API hash the executable expects of libcef.
  const char* api_hash() const;
};

extern Launcher g_launcher;

// The exit code of a test program whose cases all passed but some of which
// could not run on this machine or for this user; CTest shows the entry as
// skipped (SKIP_RETURN_CODE), so that "passed" means every case ran.
constexpr int kSomeCasesCouldNotRunExitCode = 77;

// Counts a case that applies here but cannot be arranged on this machine
// or for this user; see SKIP_CANNOT_ARRANGE.
void NoteCaseNotRun();

// Parses --executable, --libcef or --cef-dir, the helper programs' flags,
// --wine, --wineprefix and --winearch, then runs the tests; the main() of
// the test programs that use it. Returns kSomeCasesCouldNotRunExitCode when
// every case that ran passed and some could not run.
int RunInstallationTests(int argc, char** argv);

std::string ProfileValue(const std::string& text,
                         const char* section,
                         const char* key);

bool IsDecimalProcessId(const std::string& text);

// How a native start of the Linux build differs from a plain one.
struct NativeStartOptions {
  // Runs the sub-process as the user "nobody" instead of root.
  bool as_nobody = false;
  // Faults staged through the library given as --fault-injector (see
  // write_fault_injector_posix.cc): the first write of the sub-process's
  // Nth edit of the settings file fails;
  int failing_edit = 0;
  // once its Nth edit's descriptor is closed, the host saves the text of
  // the file |host_text| over the settings file by name;
  int host_saves_after_edit = 0;
  std::string host_text{};
  // it kills itself just before its Nth call on the settings file, or,
  // with |kill_after_pages|, inside that write once that many pages went
  // in;
  int kill_at_step = 0;
  int kill_after_pages = 0;
  // and it logs each of its calls on the settings file to |step_log|.
  std::string step_log{};
};

// A scratch folder laid out as an installation of the executable.
class Installation {
 public:
  struct Run {
    int exit_status = -1;
    pid_t pid = -1;
  };

  // Installs |executable| (by default the one under test) into a folder
  // named |folder_name| when one is given, with the stand-in libcef or,
  // when the tests run with the real CEF, CEF's runtime files beside it.
  explicit Installation(const std::string& folder_name = std::string(),
                        const std::string& executable = std::string());

  const ScratchDir& dir() const { return dir_; }
  std::string settings_path() const {
    return dir_.Join("Setting/Tessarin.ini");
  }

  void ConfigureCef(const std::string& api_hash,
                    int exit_code,
                    bool record_per_process = false);
  // Keeps the stand-in from copying the settings file at the call.
  void DisableSettingsSnapshot();
  // Makes the stand-in keep cef_execute_process for |seconds| after
  // recording the call.
  void HoldCefCall(int seconds);

  // Creates the settings folder and file, with an old modification time
  // that shows whether the file was written again.
  void WriteSettings(const std::string& content);
  std::string Settings() const;
  struct timespec SettingsModificationTime() const;

  // Starts the executable without waiting for it; returns the Linux process
  // ID of the child (under Wine, of the Wine loader). Under Wine, a given
  // |wine_trace_path| receives Wine's trace of the process's profile calls.
  pid_t StartAsync(const std::string& wine_trace_path = std::string()) const;
  // The path of the installed executable.
  const std::string& executable() const { return executable_; }

  // Runs the executable to its end; under Wine, again when it evidently
  // never ran (see kStartAttempts): the stand-in libcef marks each process
  // that loads it, and Wine ends a program it never ran with exit status 1,
  // which neither CEF nor its wrapper returns there.
  Run RunToEnd(const std::vector<std::string>& args = {});
  // Runs the Linux build to its end with |options|.
  Run RunNativelyToEnd(const NativeStartOptions& options) const;
  // Starts the Linux build natively with |options| without waiting for it.
  pid_t StartNatively(const NativeStartOptions& options) const;
  // Runs the executable a few times, each time on the settings file as it
  // is now, and returns how long a start takes (the median): the span over
  // which tests spread what they do while a sub-process runs.
  long long MeasureStartMicroseconds();

  // Removes the stand-in's "loaded.<pid>" markers and returns how many
  // processes loaded it since the last call.
  int TakeLoadMarkers() const;

  bool CefWasCalled() const;
  // The stand-in's record of the cef_execute_process call.
  std::map<std::string, std::string> CefCall() const;
  std::string SettingsSeenByCef() const;

 private:
  ScratchDir dir_;
  std::string executable_;
};

// Checks that hold for every start that reached libcef: this process (under
// Wine, this module) called cef_execute_process with no application and no
// sandbox information, and its result became the exit code. The stand-in
// keeps the last call only, so how many calls there were is not seen here.
void ExpectCefCalledByThisProcess(const Installation& install,
                                  const Installation::Run& run);

}  // namespace testing_support

// Skips a case that applies here but that this machine or user cannot
// arrange (no root, no mounts, no namespaces), saying why. Unlike a case
// that does not exist on a platform, it makes the whole entry show as
// skipped.
#define SKIP_CANNOT_ARRANGE(reason)                   \
  do {                                                \
    ::testing_support::NoteCaseNotRun();              \
    GTEST_SKIP() << "could not run here: " << reason; \
  } while (0)

#endif  // TESTS_TEST_SUPPORT_INSTALLATION_H_
