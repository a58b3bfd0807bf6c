/*
 * Passes the command line to RunSubprocess, whose result becomes the exit code.
 */
#include "subprocess/subprocess_main.h"

int main(int argc, char* argv[]) {
  CefMainArgs main_args(argc, argv);
  return RunSubprocess(main_args);
}
