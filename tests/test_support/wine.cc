#include "tests/test_support/wine.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tests/test_support/flags.h"
#include "tests/test_support/scratch_dir.h"

namespace testing_support {

namespace {

// Keeps Wine's Mono and Gecko installers and its crash debugger away.
constexpr char kWineDllOverrides[] = "mscoree,mshtml=;winedbg.exe=d";

// Wine's trace channels that tell whether and what a start created.
constexpr char kWineProcessTrace[] = "-all,+process";

int g_wine_restarts = 0;

}  // namespace

bool WineTraceShowsNothingRan(const std::string& trace) {
  return trace.find(":trace:") == std::string::npos;
}

int WineRestarts() {
  return g_wine_restarts;
}

void CountWineRestart() {
  ++g_wine_restarts;
}

std::vector<std::pair<std::string, std::string>> WineSetup::Environment()
    const {
  // No Mono or Gecko installer dialogs, and no debug chatter. A program
  // that crashes ends at once instead of starting Wine's debugger, which can
  // hold a run for minutes. Wine names Unix files in the locale's character
  // set: a UTF-8 one gives Windows programs every file name, as Windows
  // itself does, whatever the environment the tests run in. The ANSI code
  // page stays Wine's default.
  return {{"WINEPREFIX", prefix}, {"LANG", "C.UTF-8"},
          {"LC_ALL", "C.UTF-8"},  {"WINEARCH", arch},
          {"WINEDEBUG", "-all"},  {"WINEDLLOVERRIDES", kWineDllOverrides}};
}

std::vector<std::pair<std::string, std::string>> WineSetup::TracedEnvironment()
    const {
  std::vector<std::pair<std::string, std::string>> env = Environment();
  env.emplace_back("WINEDEBUG", kWineProcessTrace);
  return env;
}

std::vector<std::string> WineSetup::CommandLine(
    const std::string& windows_program,
    const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {loader, windows_program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ChildResult WineSetup::Run(
    const std::string& windows_program,
    const std::vector<std::string>& args,
    const std::string& working_dir,
    const std::string& stdout_path,
    const std::function<bool(const ChildResult&)>& ran) const {
  for (int attempt = 1;; ++attempt) {
    if (!ran) {
      return RunChild(loader, CommandLine(windows_program, args), working_dir,
                      Environment(), stdout_path);
    }
    // Wine's trace of the start goes to a file of its own, so that it tells
    // a start Wine never ran from one that ran and failed.
    char trace_path[] = "/tmp/wine-start-trace-XXXXXX";
    const int trace_fd = mkstemp(trace_path);
    if (trace_fd >= 0)
      close(trace_fd);
    ChildResult result;
    result.pid =
        StartChild(loader, CommandLine(windows_program, args), working_dir,
                   TracedEnvironment(), stdout_path, trace_path);
    result.exit_status = result.pid > 0 ? WaitChild(result.pid) : -1;
    const std::string trace = ReadFileOrDie(trace_path);
    unlink(trace_path);
    if (ran(result) || !WineTraceShowsNothingRan(trace) ||
        attempt == kStartAttempts) {
      return result;
    }
    CountWineRestart();
    std::fprintf(stderr,
                 "Wine ended %s before any of its code ran (exit status %d, "
                 "no trace line of its process); starting it again, restart "
                 "%d in this program\n",
                 windows_program.c_str(), result.exit_status, WineRestarts());
  }
}

std::string WindowsPathOf(const std::string& linux_path) {
  std::string path = "Z:" + linux_path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

void WineEnvironment::SetUp() {
  mkdir(setup_.prefix.c_str(), 0755);
  const std::string server = ServerPath();
  RunChild(server, {server, "-p"}, "/", setup_.Environment());
  // Creates the prefix on the first run; later runs find it ready.
  setup_.Run("wineboot", {"--init"}, "/");
}

void WineEnvironment::TearDown() {
  std::printf("starts Wine never ran, started again: %d\n", WineRestarts());
  const std::string server = ServerPath();
  RunChild(server, {server, "-k"}, "/", setup_.Environment());
}

std::string WineEnvironment::ServerPath() const {
  return setup_.loader.substr(0, setup_.loader.rfind('/')) + "/wineserver" +
         (setup_.arch == "win32" ? "32" : "64");
}

int RunWineProbeTests(int argc,
                      char** argv,
                      WineSetup* setup,
                      std::string* probe,
                      const std::vector<Flag>& more_flags) {
  testing::InitGoogleTest(&argc, argv);
  std::vector<Flag> flags = {{"probe", probe},
                             {"wine", &setup->loader},
                             {"wineprefix", &setup->prefix},
                             {"winearch", &setup->arch}};
  flags.insert(flags.end(), more_flags.begin(), more_flags.end());
  if (!ParseFlags(argc, argv, flags)) {
    return 2;
  }
  if (probe->empty() || setup->loader.empty() || setup->prefix.empty()) {
    std::fprintf(stderr,
                 "usage: %s --probe=EXE --wine=LOADER --wineprefix=DIR "
                 "[--winearch=win64|win32]\n",
                 argv[0]);
    return 2;
  }
  testing::AddGlobalTestEnvironment(new WineEnvironment(*setup));
  return RUN_ALL_TESTS();
}

}  // namespace testing_support
