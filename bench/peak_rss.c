/* Runs a program and prints its peak resident memory in KiB. A small C
 * launcher, so that the figure is the program's own and not that of a
 * large parent it was forked from. Usage: peak_rss PROGRAM [ARGS...] */

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  if (argc < 2)
    return 2;
  const pid_t child = fork();
  if (child == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (child < 0 || wait4(child, &status, 0, &usage) != child)
    return 1;
  printf("%ld\n", usage.ru_maxrss);
  return 0;
}
