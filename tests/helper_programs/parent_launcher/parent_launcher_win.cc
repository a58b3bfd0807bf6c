// Starts the program named by its first argument as a browser process
// starts a secondary process, then waits for it and exits with its exit
// code. Tests kill this launcher from outside, as a crash or Task Manager's
// "End task" ends a browser process, and watch what its child does.
//
// Usage: parent_launcher.exe <program> [<argument>...]

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

// The exit code when the program could not be started.
constexpr int kCreateProcessFailed = 3;

// One argument quoted as CommandLineToArgvW reads it back.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!arguments || count < 2)
    return 2;
  std::wstring command_line;
  for (int i = 1; i < count; ++i) {
    if (i > 1)
      command_line.push_back(L' ');
    command_line += Quoted(arguments[i]);
  }
  STARTUPINFOW startup_info = {};
  startup_info.cb = sizeof(startup_info);
  PROCESS_INFORMATION child = {};
  if (!CreateProcessW(arguments[1], &command_line[0], nullptr, nullptr, FALSE,
                      0, nullptr, nullptr, &startup_info, &child)) {
    std::fprintf(stderr, "CreateProcessW failed: error %lu\n",
                 static_cast<unsigned long>(GetLastError()));
    return kCreateProcessFailed;
  }
  CloseHandle(child.hThread);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD exit_code = 4;
  GetExitCodeProcess(child.hProcess, &exit_code);
  return static_cast<int>(exit_code);
}
