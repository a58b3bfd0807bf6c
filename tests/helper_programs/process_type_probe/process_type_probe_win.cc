// Splits command lines with CommandLineToArgvW, Windows' own reading, and
// with the executable's CommandLineArguments, and reads the type switch
// from both, so that tests can hold the executable's reading against
// Windows' (run under Wine). Prints each command line on which they
// disagree; exits with 1 when any does. Usage: process_type_probe.exe
//
// The command lines are a table of the shapes that matter (quotes,
// backslashes, "" inside quotes, no space after the program's closing
// quote, tabs, carriage returns, "=" in the value, repeated switches, "--")
// and many random ones over the characters those shapes are made of.

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "subprocess/process_type.h"

namespace {

const wchar_t* const kTable[] = {
    L"\"C:\\sub.exe\" --type=crashpad-handler --database=\"C:\\a b\"",
    L"\"C:\\sub.exe\"--type=crashpad-handler",
    L"\"C:\\sub.exe\"\"--type=crashpad-handler\"",
    L"C:\\sub.exe\"x --type=renderer",
    L"sub.exe \"--type=a\"\"b c\"",
    L"sub.exe \"--type=a\"\"\"b\" c",
    L"sub.exe \"\"--type=renderer",
    L"sub.exe \"\"\"--type=renderer\"",
    L"sub.exe --type=\"crashpad-handler\"",
    L"sub.exe \\\"--type=renderer",
    L"sub.exe \\\\\"--type=renderer\"",
    L"sub.exe --type=renderer\\\\\\\" x",
    L"sub.exe\t--type=gpu-process",
    L"sub.exe --type=crashpad-handler\r",
    L"sub.exe --type=crashpad-handler\r\n",
    L"sub.exe \"--type=crashpad-handler \"",
    L"sub.exe \x0b--type=utility",
    L"sub.exe --type=a=b",
    L"sub.exe --type=renderer --TYPE=crashpad-handler",
    L"sub.exe --type=renderer -- --type=crashpad-handler",
    L"sub.exe /type=utility -type=gpu-process",
    L" --type=renderer",
    L"\t--type=renderer --type=gpu-process",
    L"\"sub.exe",
    L"sub.exe \"",
    L"sub.exe --type=renderer \"",
};

// The characters the table's shapes are made of.
const wchar_t kAlphabet[] = L"a\"\\ \t\r-=/T";

std::wstring RandomCommandLine(uint32_t* state) {
  const auto next = [state] {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
  };
  static const wchar_t* const kPieces[] = {L"--type=", L"sub.exe ",
                                           L"\"C:\\sub.exe\"", L"--"};
  std::wstring line;
  const uint32_t length = next() % 24;
  for (uint32_t i = 0; i < length; ++i) {
    if (next() % 5 == 0)
      line += kPieces[next() % 4];
    else
      line += kAlphabet[next() % (sizeof(kAlphabet) / sizeof(wchar_t) - 1)];
  }
  return line;
}

std::vector<std::wstring> WindowsArguments(const std::wstring& line) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> arguments;
  if (!argv)
    return arguments;
  for (int i = 0; i < count; ++i)
    arguments.push_back(argv[i]);
  LocalFree(argv);
  return arguments;
}

void PrintEscaped(const std::wstring& text) {
  for (wchar_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != L'\\')
      std::printf("%c", static_cast<char>(c));
    else
      std::printf("\\x%02x", static_cast<unsigned>(c));
  }
}

void PrintArguments(const char* label, const std::vector<std::wstring>& args) {
  std::printf("  %s:", label);
  for (const std::wstring& argument : args) {
    std::printf(" [");
    PrintEscaped(argument);
    std::printf("]");
  }
  std::printf("\n");
}

// Whether the executable reads |line| as Windows does; prints it if not.
bool Agrees(const std::wstring& line) {
  // An empty command line makes CommandLineToArgvW name the running
  // program instead, which no start of the executable gives.
  if (line.empty())
    return true;
  const std::vector<std::wstring> windows = WindowsArguments(line);
  const std::vector<std::wstring> ours = CommandLineArguments(line);
  const std::wstring windows_type = ProcessTypeFromArguments(windows);
  const std::wstring our_type = ProcessTypeFromCommandLine(line);
  if (windows == ours && windows_type == our_type)
    return true;
  std::printf("disagree on [");
  PrintEscaped(line);
  std::printf("]\n");
  PrintArguments("CommandLineToArgvW", windows);
  PrintArguments("CommandLineArguments", ours);
  return false;
}

}  // namespace

int main() {
  int disagreements = 0;
  int checked = 0;
  for (const wchar_t* line : kTable) {
    disagreements += Agrees(line) ? 0 : 1;
    ++checked;
  }
  uint32_t state = 20261217;
  for (int i = 0; i < 50000; ++i) {
    disagreements += Agrees(RandomCommandLine(&state)) ? 0 : 1;
    ++checked;
  }
  std::printf("%d command lines, %d read otherwise than Windows reads them\n",
              checked, disagreements);
  return disagreements == 0 ? 0 : 1;
}
