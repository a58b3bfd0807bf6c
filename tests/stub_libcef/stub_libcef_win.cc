#include <windows.h>

#include "tests/stub_libcef/stub_libcef.h"

namespace stub_libcef {

std::string LibraryFolder() {
  HMODULE library = nullptr;
  // The function's own address selects the module holding this code, not the executable; the
  // reference count is unchanged, so no release is due.
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&LibraryFolder), &library);
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(library, path, MAX_PATH);
  const std::string full(path, length);
  // Keeps the trailing backslash that SettingsFileIn relies on: "C:\a\b.dll" gives "C:\a\".
  return full.substr(0, full.rfind('\\') + 1);
}

std::string SettingsFileIn(const std::string& folder) {
  return folder + "Setting\\Tessarin.ini";
}

int CurrentProcessId() {
  return static_cast<int>(GetCurrentProcessId());
}

void RecordMainArgs(const cef_main_args_t* args, std::FILE* record) {
  // The instance handle must be the executable's own module.
  std::fprintf(record, "instance=%p\n", static_cast<void*>(args->instance));
  std::fprintf(record, "module=%p\n",
               static_cast<void*>(GetModuleHandleA(nullptr)));
}

}  // namespace stub_libcef

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH)
    stub_libcef::RecordLoad();
  return TRUE;
}
