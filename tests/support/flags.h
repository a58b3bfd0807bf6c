// Command-line flags of the test programs, given as --name=value after
// GoogleTest has taken its own.

#ifndef TESTS_SUPPORT_FLAGS_H_
#define TESTS_SUPPORT_FLAGS_H_

#include <string>

namespace testing_support {

// Stores the value of |arg| in |value| when |arg| is --|name|=value.
bool TakeFlag(const std::string& arg, const char* name, std::string* value);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_FLAGS_H_
