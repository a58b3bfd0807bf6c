// The executable reads the type switch from the arguments that Windows'
// own CommandLineToArgvW gives, for a table of command lines and many
// random ones: process_type_probe.exe compares the two under Wine.

#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "tests/test_support/scratch_dir.h"
#include "tests/test_support/wine.h"

namespace {

testing_support::WineSetup g_wine;
std::string g_probe;

TEST(ProcessTypeDifferentialTest, CommandLinesAreSplitAsWindowsSplitsThem) {
  testing_support::ScratchDir dir;
  const std::string output = dir.Join("probe.txt");
  const testing_support::ChildResult result =
      g_wine.Run(g_probe, {}, dir.path(), output);
  const std::string printed = testing_support::ReadFileOrDie(output);
  std::printf("%s", printed.c_str());
  EXPECT_EQ(0, result.exit_status) << printed;
  EXPECT_NE(std::string::npos, printed.find("command lines, 0 read otherwise"))
      << "the probe did not finish its table";
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::RunWineProbeTests(argc, argv, &g_wine, &g_probe);
}
