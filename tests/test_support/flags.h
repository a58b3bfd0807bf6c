// Command-line flags of the test programs, given as --name=value after
// GoogleTest has taken its own.

#ifndef TESTS_TEST_SUPPORT_FLAGS_H_
#define TESTS_TEST_SUPPORT_FLAGS_H_

#include <string>
#include <vector>

namespace testing_support {

struct Flag {
  const char* name;
  std::string* value;
};

// Stores the value of each --name=value in argv[1..] in its flag. Returns
// false, after saying which, for an argument that no flag takes.
bool ParseFlags(int argc, char** argv, const std::vector<Flag>& flags);

}  // namespace testing_support

#endif  // TESTS_TEST_SUPPORT_FLAGS_H_
