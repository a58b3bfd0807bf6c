// The sub-process executable with the process-ID hand-off left out: the
// baseline against which the benchmarks measure what the hand-off costs a
// start of the shipped executable. Built with its settings and its
// manifest; never shipped.

#include <windows.h>

#include "include/cef_app.h"

int APIENTRY WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  CefMainArgs main_args(instance);
  return CefExecuteProcess(main_args, nullptr, nullptr);
}
