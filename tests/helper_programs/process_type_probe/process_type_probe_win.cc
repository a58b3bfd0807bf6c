// Reads the type switch from command lines as Chromium 66 reads it on
// Windows, with Windows' own CommandLineToArgvW, and as the executable
// reads it, so that tests can hold the executable's reading against
// Windows' and Chromium's (run under Wine). Chromium's reading is written
// here as base/command_line.cc writes it: the whole line trimmed
// (ParseFromString), split by CommandLineToArgvW, each argument trimmed,
// switches told by their prefix, their names narrowed by UTF16ToASCII
// (each unit's low byte) and lower-cased, the prefix stripped again from
// the narrowed name, the last of repeated switches kept
// (AppendSwitchesAndArguments, AppendSwitchNative). The executable's split
// of the trimmed line must also equal Windows'. Prints each command line on
// which they disagree; exits with 1 when any does. Usage:
// process_type_probe.exe
//
// The command lines are a table of the shapes that matter (quotes,
// backslashes, "" inside quotes, no space after the program's closing
// quote, tabs, carriage returns, "=" in the value, repeated switches, "--",
// whitespace around the whole line, non-ASCII units in a switch's name)
// and many random ones over the characters those shapes are made of.

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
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
    L" --type=crashpad-handler",
    L"\x3000\"C:\\a b\\sub.exe\" --type=crashpad-handler",
    L" \"C:\\dir\\\" --type=crashpad-handler",
    L"sub.exe --type=crashpad-handler\x3000",
    L"sub.exe --\x0174ype=crashpad-handler",
    L"sub.exe --\x0154YPE=crashpad-handler",
    L"sub.exe -\x012Dtype=crashpad-handler",
    L"sub.exe /\x0174ype=renderer --type=\x0174",
};

// The characters the table's shapes are made of: among them a Unicode
// space (U+3000) and units whose low byte is a letter of "type" (U+0174,
// 't') or a '-' (U+012D).
const wchar_t kAlphabet[] = L"a\"\\ \t\r-=/T\x3000\x0174\x012D";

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

// Chromium's whitespace, kWhitespaceWide.
const wchar_t kWhitespaceWide[] =
    L"\x0009\x000A\x000B\x000C\x000D\x0020\x0085\x00A0\x1680\x2000\x2001"
    L"\x2002\x2003\x2004\x2005\x2006\x2007\x2008\x2009\x200A\x2028\x2029"
    L"\x202F\x205F\x3000";

// TrimWhitespace(text, TRIM_ALL, ...).
std::wstring TrimAll(const std::wstring& text) {
  const size_t first = text.find_first_not_of(kWhitespaceWide);
  if (first == std::wstring::npos)
    return std::wstring();
  const size_t last = text.find_last_not_of(kWhitespaceWide);
  return text.substr(first, last - first + 1);
}

// GetSwitchPrefixLength: "--", "-" and "/", in that order.
template <typename Text>
size_t GetSwitchPrefixLength(const Text& text) {
  static const char* const kPrefixes[] = {"--", "-", "/"};
  for (const char* prefix : kPrefixes) {
    const size_t length = std::strlen(prefix);
    if (text.size() >= length &&
        std::equal(prefix, prefix + length, text.begin())) {
      return length;
    }
  }
  return 0;
}

// The "type" switch of |line| as Chromium 66 reads it.
std::wstring ChromiumType(const std::wstring& line) {
  const std::wstring trimmed = TrimAll(line);
  if (trimmed.empty())
    return std::wstring();
  const std::vector<std::wstring> argv = WindowsArguments(trimmed);
  std::map<std::string, std::wstring> switches;
  bool parse_switches = true;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::wstring arg = TrimAll(argv[i]);
    parse_switches &= (arg != L"--");
    const size_t prefix_length = GetSwitchPrefixLength(arg);
    if (!parse_switches || prefix_length == 0 || prefix_length == arg.size())
      continue;
    const size_t equals = arg.find(L'=');
    const std::wstring switch_string = arg.substr(0, equals);
    const std::wstring switch_value =
        equals == std::wstring::npos ? std::wstring() : arg.substr(equals + 1);
    // UTF16ToASCII: std::string(utf16.begin(), utf16.end()).
    std::string switch_key(switch_string.begin(), switch_string.end());
    for (char& c : switch_key) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    switches[switch_key.substr(GetSwitchPrefixLength(switch_key))] =
        switch_value;
  }
  const auto type = switches.find("type");
  return type == switches.end() ? std::wstring() : type->second;
}

// Whether the executable reads |line| as Windows and Chromium do; prints
// it if not.
bool Agrees(const std::wstring& line) {
  const std::wstring chromium_type = ChromiumType(line);
  const std::wstring our_type = ProcessTypeFromCommandLine(line);
  // An empty command line makes CommandLineToArgvW name the running
  // program instead; Chromium splits no empty line.
  const std::wstring trimmed = TrimAll(line);
  const std::vector<std::wstring> windows =
      trimmed.empty() ? std::vector<std::wstring>() : WindowsArguments(trimmed);
  const std::vector<std::wstring> ours = trimmed.empty()
                                             ? std::vector<std::wstring>()
                                             : CommandLineArguments(trimmed);
  if (windows == ours && chromium_type == our_type)
    return true;
  std::printf("disagree on [");
  PrintEscaped(line);
  std::printf("]: Chromium's type [");
  PrintEscaped(chromium_type);
  std::printf("], ours [");
  PrintEscaped(our_type);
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
