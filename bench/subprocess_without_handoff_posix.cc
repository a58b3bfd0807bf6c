// The sub-process executable with the process-ID hand-off left out: the
// baseline against which the benchmarks measure what the hand-off costs a
// sub-process start. Never shipped.

#include "include/cef_app.h"

int main(int argc, char* argv[]) {
  CefMainArgs main_args(argc, argv);
  return CefExecuteProcess(main_args, nullptr, nullptr);
}
