#include <string>

#include "gtest/gtest.h"
#include "subprocess/process_type.h"

namespace {

struct TypeCase {
  const wchar_t* command_line;
  const wchar_t* type;
};

TEST(ProcessTypeTest, TypeIsReadAsChromiumReadsIt) {
  const TypeCase cases[] = {
      // As CEF starts its handler and a renderer.
      {L"\"C:\\Program Files\\App\\subprocess.exe\" --type=crashpad-handler "
       L"--database=\"C:\\Users\\a b\\Crashpad\" --url=http://127.0.0.1/up",
       L"crashpad-handler"},
      {L"subprocess.exe --type=renderer --lang=en-US", L"renderer"},
      {L"subprocess.exe", L""},
      {L"subprocess.exe --no-sandbox", L""},
      // Switch prefixes, and names in any letter case.
      {L"subprocess.exe -type=gpu-process", L"gpu-process"},
      {L"subprocess.exe /type=utility", L"utility"},
      {L"subprocess.exe --TYPE=renderer", L"renderer"},
      // The value is taken as it stands, after the first '='.
      {L"subprocess.exe --type=Crashpad-Handler", L"Crashpad-Handler"},
      {L"subprocess.exe --type=a=b", L"a=b"},
      {L"subprocess.exe --type", L""},
      // Quotes around the whole switch, or its value.
      {L"subprocess.exe \"--type=crashpad-handler\"", L"crashpad-handler"},
      {L"subprocess.exe --type=\"crashpad-handler\"", L"crashpad-handler"},
      // The last of repeated switches counts.
      {L"subprocess.exe --type=renderer --type=crashpad-handler",
       L"crashpad-handler"},
      // After "--" nothing is a switch.
      {L"subprocess.exe --type=renderer -- --type=crashpad-handler",
       L"renderer"},
      // Inside a quoted argument, or as part of another, it is no switch.
      {L"subprocess.exe \"--url=x --type=crashpad-handler\"", L""},
      {L"subprocess.exe --url=--type=crashpad-handler", L""},
      // The program name is no switch, even when it looks like one.
      {L"--type=crashpad-handler", L""},
      {L"\"--type=crashpad-handler\" --type=renderer", L"renderer"},
      // An escaped quote does not open a quoted part.
      {L"subprocess.exe \\\"x --type=crashpad-handler", L"crashpad-handler"},
      // The next argument starts right after the program's closing quote.
      {L"\"C:\\sub.exe\"--type=crashpad-handler", L"crashpad-handler"},
      // "" inside a quoted part gives a quote and closes the part.
      {L"subprocess.exe \"--type=a\"\"b c\"", L"a\"b"},
      // Only spaces and tabs separate arguments; Chromium trims every kind
      // of whitespace from an argument.
      {L"subprocess.exe\t--type=gpu-process", L"gpu-process"},
      {L"subprocess.exe --type=crashpad-handler\r\n", L"crashpad-handler"},
      {L"subprocess.exe \"--type=crashpad-handler \"", L"crashpad-handler"},
      {L"subprocess.exe --type=a\rb", L"a\rb"},
      // The whole line is trimmed before it is split: a leading blank does
      // not make the program name empty, and a Unicode space before a
      // quoted program name leaves the quote first.
      {L" --type=crashpad-handler", L""},
      {L"\x3000\"C:\\a b\\sub.exe\" --type=crashpad-handler",
       L"crashpad-handler"},
      {L" \"C:\\dir\\\" --type=crashpad-handler", L"crashpad-handler"},
      {L"\x3000", L""},
      // A switch's name keeps each UTF-16 unit's low byte: U+0174 is 't',
      // U+0154 is 'T'; U+012D is '-', which makes "-\x012D" the prefix "--".
      {L"sub.exe --\x0174ype=crashpad-handler", L"crashpad-handler"},
      {L"sub.exe --\x0154YPE=crashpad-handler", L"crashpad-handler"},
      {L"sub.exe -\x012Dtype=crashpad-handler", L"crashpad-handler"},
      // Its value is kept as it stands.
      {L"sub.exe --type=\x0174", L"\x0174"},
  };
  for (const TypeCase& c : cases) {
    EXPECT_EQ(std::wstring(c.type), ProcessTypeFromCommandLine(c.command_line))
        << std::string(c.command_line,
                       c.command_line + std::wstring(c.command_line).size());
  }
}

}  // namespace
