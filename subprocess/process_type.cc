#include "subprocess/process_type.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

// CommandLineToArgvW separates arguments by spaces and tabs only.
bool IsArgumentSpace(wchar_t c) {
  return c == L' ' || c == L'\t';
}

// CommandLineArguments splits as CommandLineToArgvW does. The program name ends
// at its closing quote, or at the first space or tab when it does not
// start with a quote, with no escapes; after a closing quote the next
// argument starts at once. In later arguments, 2n backslashes before a
// quote give n and the quote opens or closes a quoted part, 2n+1 give n and
// a literal quote, and other backslashes stand as they are. Quotes in a run
// are counted: the third in a row inside a quoted part gives a literal
// quote, so "" inside a quoted part gives one quote and closes the part.
}  // namespace

std::vector<std::wstring> CommandLineArguments(std::wstring_view command_line) {
  std::vector<std::wstring> arguments;
  size_t pos = 0;
  std::wstring program;
  if (!command_line.empty() && command_line[0] == L'"') {
    pos = 1;
    while (pos < command_line.size() && command_line[pos] != L'"')
      program.push_back(command_line[pos++]);
    if (pos < command_line.size())
      ++pos;
  } else {
    while (pos < command_line.size() && !IsArgumentSpace(command_line[pos]))
      program.push_back(command_line[pos++]);
  }
  arguments.push_back(program);

  while (pos < command_line.size() && IsArgumentSpace(command_line[pos]))
    ++pos;
  if (pos == command_line.size())
    return arguments;
  std::wstring argument;
  int quotes = 0;
  size_t backslashes = 0;
  while (pos < command_line.size()) {
    const wchar_t c = command_line[pos];
    if (IsArgumentSpace(c) && quotes == 0) {
      arguments.push_back(argument);
      argument.clear();
      backslashes = 0;
      while (pos < command_line.size() && IsArgumentSpace(command_line[pos]))
        ++pos;
      if (pos == command_line.size())
        return arguments;
    } else if (c == L'\\') {
      argument.push_back(c);
      ++backslashes;
      ++pos;
    } else if (c == L'"') {
      argument.resize(argument.size() - backslashes / 2);
      if (backslashes % 2 == 0) {
        ++quotes;
      } else {
        argument.back() = L'"';
      }
      ++pos;
      backslashes = 0;
      while (pos < command_line.size() && command_line[pos] == L'"') {
        if (++quotes == 3) {
          argument.push_back(L'"');
          quotes = 0;
        }
        ++pos;
      }
      if (quotes == 2)
        quotes = 0;
    } else {
      argument.push_back(c);
      backslashes = 0;
      ++pos;
    }
  }
  arguments.push_back(argument);
  return arguments;
}

namespace {

// Whitespace as Chromium's TrimWhitespace takes it (kWhitespaceWide), which
// CommandLine trims from each argument before it reads switches.
bool IsChromiumWhitespace(wchar_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::wstring_view TrimWhitespace(std::wstring_view text) {
  while (!text.empty() && IsChromiumWhitespace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsChromiumWhitespace(text.back()))
    text.remove_suffix(1);
  return text;
}

// The length of the switch prefix |text| starts with ("--", "-" or "/"),
// or 0.
template <typename Text>
size_t SwitchPrefixLength(const Text& text) {
  if (text.size() >= 2 && text[0] == '-' && text[1] == '-')
    return 2;
  return !text.empty() && (text[0] == '-' || text[0] == '/') ? 1 : 0;
}

// Whether |argument| is a switch; gives its name and its value. The name is
// made as Chromium 66 makes it on Windows: the switch up to the first '=',
// prefix included, narrowed to ASCII by keeping each UTF-16 unit's low byte
// (UTF16ToASCII, whose check a release build leaves out), lower-cased in
// ASCII, and stripped of the prefix found again in the narrowed text, so
// that a non-ASCII unit can become a letter of the name, or a second '-'
// of the prefix.
bool ParseSwitch(std::wstring_view argument,
                 std::string* name,
                 std::wstring* value) {
  const size_t prefix = SwitchPrefixLength(argument);
  if (prefix == 0 || argument.size() <= prefix)
    return false;
  const size_t equals = argument.find(L'=');
  std::string narrowed;
  for (wchar_t c : argument.substr(0, equals)) {
    char byte = static_cast<char>(c & 0xFF);
    if (byte >= 'A' && byte <= 'Z')
      byte = static_cast<char>(byte - 'A' + 'a');
    narrowed.push_back(byte);
  }
  name->assign(narrowed.substr(SwitchPrefixLength(narrowed)));
  value->assign(equals == std::wstring_view::npos
                    ? std::wstring_view()
                    : argument.substr(equals + 1));
  return true;
}

}  // namespace

std::wstring ProcessTypeFromArguments(
    const std::vector<std::wstring>& arguments) {
  std::wstring type;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::wstring_view argument = TrimWhitespace(arguments[i]);
    // "--" ends the switches; what follows are plain arguments.
    if (argument == L"--")
      break;
    std::string name;
    std::wstring value;
    if (ParseSwitch(argument, &name, &value) && name == "type")
      type = value;
  }
  return type;
}

std::wstring ProcessTypeFromCommandLine(std::wstring_view command_line) {
  // Chromium trims the whole line before it splits it; a line of nothing
  // but whitespace gives no arguments at all.
  const std::wstring_view trimmed = TrimWhitespace(command_line);
  if (trimmed.empty())
    return std::wstring();
  return ProcessTypeFromArguments(CommandLineArguments(trimmed));
}
