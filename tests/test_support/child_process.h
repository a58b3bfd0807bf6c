// Starts a program in a folder with its output sent to /dev/null and waits
// for it. Output never goes to a pipe: Wine's helper processes inherit such
// a pipe and keep it open long after the program ended.

#ifndef TESTS_TEST_SUPPORT_CHILD_PROCESS_H_
#define TESTS_TEST_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ChildResult {
  pid_t pid = -1;
  // The exit status (0-255), or -1 when the program did not exit normally.
  int exit_status = -1;
};

// How a child starts, beyond its program and arguments.
struct ChildOptions {
  // The folder it starts in: |working_dir_fd| when it is not -1 (for
  // folders deeper than PATH_MAX), else |working_dir|.
  std::string working_dir = "/";
  int working_dir_fd = -1;
  // Set in its environment, in order.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Where standard output and standard error go; /dev/null when empty.
  std::string stdout_path;
  std::string stderr_path;
  // Runs it as the user "nobody" instead of root.
  bool as_nobody = false;
};

// The one way the tests start a program: returns its process ID, or -1.
// The child's standard input is /dev/null. |program| may be relative to the
// folder the child starts in.
pid_t StartChild(const std::string& program,
                 const std::vector<std::string>& argv,
                 const ChildOptions& options);

// StartChild with |working_dir|, |extra_env| and the output paths.
pid_t StartChild(
    const std::string& program,
    const std::vector<std::string>& argv,
    const std::string& working_dir,
    const std::vector<std::pair<std::string, std::string>>& extra_env = {},
    const std::string& stdout_path = std::string(),
    const std::string& stderr_path = std::string());

// Waits for a started child and returns its exit status, or -1 when it did
// not exit normally.
int WaitChild(pid_t pid);

// StartChild and WaitChild in one.
ChildResult RunChild(
    const std::string& program,
    const std::vector<std::string>& argv,
    const std::string& working_dir,
    const std::vector<std::pair<std::string, std::string>>& extra_env = {},
    const std::string& stdout_path = std::string());

}  // namespace testing_support

#endif  // TESTS_TEST_SUPPORT_CHILD_PROCESS_H_
