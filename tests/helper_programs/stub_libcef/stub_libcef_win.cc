#include <windows.h>

#include "tests/helper_programs/stub_libcef/stub_libcef.h"

namespace stub_libcef {

namespace {

std::wstring Utf8ToWide(const std::string& text) {
  // With an explicit length the count includes no terminator. An empty text gives 0, which the
  // check below turns into an empty result.
  const int size = MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        &wide[0], size);
  }
  return wide;
}

}  // namespace

std::string LibraryFolder() {
  HMODULE library = nullptr;
  // The address of a function in this library identifies its module, whatever file name it was
  // loaded under. The reference count stays unchanged, so there is no handle to release.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&LibraryFolder), &library);
  wchar_t path[32768];
  const DWORD length = GetModuleFileNameW(library, path, 32768);
  const int size = WideCharToMultiByte(
      CP_UTF8, 0, path, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string full(static_cast<size_t>(size), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), &full[0],
                        size, nullptr, nullptr);
  }
  // "C:\a\libcef.dll" gives "C:\a\"; if the name could not be read, npos + 1 wraps to 0 and the
  // result is empty.
  return full.substr(0, full.rfind('\\') + 1);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  return _wfopen(Utf8ToWide(path).c_str(), Utf8ToWide(mode).c_str());
}

bool IsRegularFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Utf8ToWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string SettingsFileIn(const std::string& folder) {
  return folder + "Setting\\Tessarin.ini";
}

int CurrentProcessId() {
  return static_cast<int>(GetCurrentProcessId());
}

void PauseSeconds(int seconds) {
  Sleep(static_cast<DWORD>(seconds) * 1000);
}

void RecordMainArgs(const cef_main_args_t* args, std::FILE* record) {
  // The instance handle must be the executable's own module.
  std::fprintf(record, "instance=%p\n", static_cast<void*>(args->instance));
  // A null name means the executable that started the process, not this DLL, so the two recorded
  // values can be compared.
  std::fprintf(record, "module=%p\n",
               static_cast<void*>(GetModuleHandleA(nullptr)));
}

}  // namespace stub_libcef

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // DllMain is also called for threads and on unload; only the attach to the process counts as a
  // load.
  if (reason == DLL_PROCESS_ATTACH)
    stub_libcef::RecordLoad();
  return TRUE;
}
