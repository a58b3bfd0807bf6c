// The stand-in libcef exports every function CEF's headers declare, so that
// an executable built with CEF's wrapper library loads against it; the ones
// it does not implement stop the process loudly instead of returning
// something made up.

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/test_support/flags.h"

namespace {

// Both are filled from the command line in main before any test runs; g_export_names is the path
// of a text file with one function name per line.
std::string g_libcef;
std::string g_export_names;

std::vector<std::string> ExportNames() {
  std::vector<std::string> names;
  std::ifstream file(g_export_names);
  for (std::string name; std::getline(file, name);) {
    if (!name.empty())
      names.push_back(name);
  }
  return names;
}

class StubLibcefTest : public testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves undefined functions at load, so a missing dependency fails here and not in
    // the middle of a test.
    library_ = dlopen(g_libcef.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library_) << dlerror();
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed, and then there is no handle to close.
    if (library_)
      dlclose(library_);
  }
  void* library_ = nullptr;
};

TEST_F(StubLibcefTest, ExportsEveryFunctionTheHeadersDeclare) {
  const std::vector<std::string> names = ExportNames();
  // An unreadable file gives an empty list too, and the loop below would then pass without
  // checking anything.
  ASSERT_FALSE(names.empty()) << g_export_names;
  for (const std::string& name : names)
    EXPECT_NE(nullptr, dlsym(library_, name.c_str())) << name;
}

TEST_F(StubLibcefTest, AnUnimplementedFunctionStopsTheProcessLoudly) {
  std::string unimplemented;
  // Takes the first listed name that is not one of the two served functions.
  for (const std::string& name : ExportNames()) {
    if (name != "cef_api_hash" && name != "cef_execute_process") {
      unimplemented = name;
      break;
    }
  }
  if (unimplemented.empty())
    GTEST_SKIP() << "these headers declare only the implemented functions";
  auto function =
      reinterpret_cast<void (*)()>(dlsym(library_, unimplemented.c_str()));
  ASSERT_NE(nullptr, function);
  // The death test makes the call in a child process, so the abort does not end this one, and
  // matches the text against the child's standard error.
  EXPECT_DEATH(function(), "stub libcef: unexpected call to " + unimplemented);
}

}  // namespace

int main(int argc, char** argv) {
  // This goes first because it removes GoogleTest's own flags from argv, leaving the rest for
  // ParseFlags.
  testing::InitGoogleTest(&argc, argv);
  if (!testing_support::ParseFlags(
          argc, argv,
          {{"libcef", &g_libcef}, {"export-names", &g_export_names}}) ||
      g_libcef.empty() || g_export_names.empty()) {
    std::fprintf(stderr, "usage: %s --libcef=PATH --export-names=PATH\n",
                 argv[0]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
