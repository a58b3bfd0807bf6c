// Runs Windows programs under Wine for tests: the x86_64 build under
// wine64, the i686 build under 32-bit Wine. One prefix per architecture in
// the build folder and one persistent wineserver for a whole test run, so
// that each start of a program takes well under a second.

#ifndef TESTS_TEST_SUPPORT_WINE_H_
#define TESTS_TEST_SUPPORT_WINE_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/test_support/child_process.h"
#include "tests/test_support/flags.h"

namespace testing_support {

// A start that Wine's own trace shows never ran (see WineSetup::Run) is
// tried this many times in all.
constexpr int kStartAttempts = 3;

// Whether Wine's +process trace in |trace| shows that no code of the
// process it was written for ever ran: not one trace line. A program that
// ran writes several while its process starts.
bool WineTraceShowsNothingRan(const std::string& trace);

// How many starts Wine never ran were started again in this test program.
int WineRestarts();
void CountWineRestart();

struct WineSetup {
  // Wine's loader: /usr/lib/wine/wine64, or /usr/lib/wine/wine for
  // 32-bit programs.
  std::string loader;
  std::string prefix;
  // The prefix's architecture, "win64" or "win32"; a 32-bit prefix runs
  // only 32-bit programs, as 32-bit Windows does.
  std::string arch = "win64";

  std::vector<std::pair<std::string, std::string>> Environment() const;
  // Environment() with Wine's +process trace on, which tells whether and
  // what a start created.
  std::vector<std::pair<std::string, std::string>> TracedEnvironment() const;

  // The command line that runs |windows_program| (a Linux path) with |args|
  // under Wine.
  std::vector<std::string> CommandLine(
      const std::string& windows_program,
      const std::vector<std::string>& args) const;

  // Runs |windows_program| (a Linux path) with |args| under Wine. When
  // |ran| is given, it tells from the result, or from what the program
  // left behind, whether the program ran at all; one that did not is
  // started again only when Wine's own trace shows that none of its code
  // ran, at most kStartAttempts times in all, and each such start is
  // printed and counted. Any other failed start is returned as it is.
  ChildResult Run(
      const std::string& windows_program,
      const std::vector<std::string>& args,
      const std::string& working_dir,
      const std::string& stdout_path = std::string(),
      const std::function<bool(const ChildResult&)>& ran = nullptr) const;
};

// The Windows form of an absolute Linux path, through Wine's Z: drive.
std::string WindowsPathOf(const std::string& linux_path);

// Starts the wineserver and the prefix before the tests, and stops the
// server after them.
class WineEnvironment : public testing::Environment {
 public:
  explicit WineEnvironment(const WineSetup& setup) : setup_(setup) {}
  void SetUp() override;
  void TearDown() override;

 private:
  std::string ServerPath() const;

  WineSetup setup_;
};

// The main() of a test program that holds a Windows probe against the
// project's code under Wine: parses --probe (into |probe|), --wine,
// --wineprefix and --winearch (into |setup|) and the program's own
// |more_flags|, readies the prefix, and runs the tests.
int RunWineProbeTests(int argc,
                      char** argv,
                      WineSetup* setup,
                      std::string* probe,
                      const std::vector<Flag>& more_flags = {});

}  // namespace testing_support

#endif  // TESTS_TEST_SUPPORT_WINE_H_
