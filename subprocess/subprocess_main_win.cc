/*
 * Windows GUI entry point: CefMainArgs takes just the instance handle here.
 */
#include <windows.h>

#include "subprocess/subprocess_main.h"

int APIENTRY WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  CefMainArgs main_args(instance);
  return RunSubprocess(main_args);
}
