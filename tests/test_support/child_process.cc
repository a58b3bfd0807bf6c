/*
 * Starts programs with fork and execv and reduces their end to one number. Both other ways to
 * start a child lead to the ChildOptions form of StartChild. Setup that fails after the fork does
 * not show in the returned process ID; WaitChild reports it as exit status 125, 126 or 127.
 */
#include "tests/test_support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

pid_t StartChild(const std::string& program,
                 const std::vector<std::string>& argv,
                 const ChildOptions& options) {
  std::vector<char*> raw_argv;
  for (const std::string& arg : argv)
    raw_argv.push_back(const_cast<char*>(arg.c_str()));
  raw_argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    for (const auto& [fd, path] :
         {std::make_pair(STDOUT_FILENO, &options.stdout_path),
          std::make_pair(STDERR_FILENO, &options.stderr_path)}) {
      const int out_fd =
          path->empty()
              ? null_fd
              : open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out_fd, fd);
    }
    for (const auto& [name, value] : options.extra_env)
      setenv(name.c_str(), value.c_str(), 1);
    constexpr uid_t kNobody = 65534;
    // Groups must change before the user: after setuid to an ordinary user the process may no
    // longer change them. The output files are already open by now, so that user needs no right to
    // create them.
    if (options.as_nobody && (setgroups(0, nullptr) != 0 ||
                              setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(125);
    }
    if (options.working_dir_fd >= 0 ? fchdir(options.working_dir_fd) != 0
                                    : chdir(options.working_dir.c_str()) != 0) {
      _exit(126);
    }
    execv(program.c_str(), raw_argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and buffered output copied from
    // the parent.
    _exit(127);
  }
  return pid;
}

pid_t StartChild(
    const std::string& program,
    const std::vector<std::string>& argv,
    const std::string& working_dir,
    const std::vector<std::pair<std::string, std::string>>& extra_env,
    const std::string& stdout_path,
    const std::string& stderr_path) {
  ChildOptions options;
  options.working_dir = working_dir;
  options.extra_env = extra_env;
  options.stdout_path = stdout_path;
  options.stderr_path = stderr_path;
  return StartChild(program, argv, options);
}

int WaitChild(pid_t pid) {
  int status = 0;
  // A signal may interrupt the wait while the child still runs, so EINTR tries again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildResult RunChild(
    const std::string& program,
    const std::vector<std::string>& argv,
    const std::string& working_dir,
    const std::vector<std::pair<std::string, std::string>>& extra_env,
    const std::string& stdout_path) {
  ChildResult result;
  result.pid = StartChild(program, argv, working_dir, extra_env, stdout_path);
  // After a failed fork the ID is -1, which waitpid would take as any child.
  if (result.pid > 0)
    result.exit_status = WaitChild(result.pid);
  return result;
}

}  // namespace testing_support
