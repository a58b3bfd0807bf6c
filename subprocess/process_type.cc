#include "subprocess/process_type.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

bool IsArgumentSpace(wchar_t c) {
  return c == L' ' || c == L'\t';
}

// Splits |command_line| as CommandLineToArgvW does: the program name ends at
// its closing quote or the first blank, with no escapes; in later arguments
// 2n backslashes before a quote give n and the quote opens or closes a
// quoted part, 2n+1 give n and a literal quote, "" inside a quoted part is
// a literal quote, and other backslashes stand as they are.
std::vector<std::wstring> SplitCommandLine(std::wstring_view command_line) {
  std::vector<std::wstring> arguments;
  size_t pos = 0;
  std::wstring program;
  if (pos < command_line.size() && command_line[pos] == L'"') {
    const size_t close = command_line.find(L'"', pos + 1);
    program = command_line.substr(pos + 1, close == std::wstring_view::npos
                                               ? std::wstring_view::npos
                                               : close - pos - 1);
    pos = close == std::wstring_view::npos ? command_line.size() : close + 1;
  }
  while (pos < command_line.size() && !IsArgumentSpace(command_line[pos]))
    program.push_back(command_line[pos++]);
  arguments.push_back(program);

  while (true) {
    while (pos < command_line.size() && IsArgumentSpace(command_line[pos]))
      ++pos;
    if (pos == command_line.size())
      break;
    std::wstring argument;
    bool quoted = false;
    while (pos < command_line.size() &&
           (quoted || !IsArgumentSpace(command_line[pos]))) {
      size_t backslashes = 0;
      while (pos < command_line.size() && command_line[pos] == L'\\') {
        ++backslashes;
        ++pos;
      }
      if (pos < command_line.size() && command_line[pos] == L'"') {
        argument.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          argument.push_back(L'"');
        } else if (quoted && pos + 1 < command_line.size() &&
                   command_line[pos + 1] == L'"') {
          argument.push_back(L'"');
          ++pos;
        } else {
          quoted = !quoted;
        }
        ++pos;
        continue;
      }
      argument.append(backslashes, L'\\');
      if (pos < command_line.size() &&
          (quoted || !IsArgumentSpace(command_line[pos]))) {
        argument.push_back(command_line[pos++]);
      }
    }
    arguments.push_back(argument);
  }
  return arguments;
}

std::wstring_view TrimArgumentSpace(std::wstring_view text) {
  while (!text.empty() && IsArgumentSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsArgumentSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

// Whether |argument| is a switch; gives its name in lower case and its
// value.
bool ParseSwitch(std::wstring_view argument,
                 std::wstring* name,
                 std::wstring* value) {
  size_t prefix = 0;
  if (argument.substr(0, 2) == L"--")
    prefix = 2;
  else if (!argument.empty() && (argument[0] == L'-' || argument[0] == L'/'))
    prefix = 1;
  if (prefix == 0 || argument.size() <= prefix)
    return false;
  const std::wstring_view text = argument.substr(prefix);
  const size_t equals = text.find(L'=');
  name->assign(text.substr(0, equals));
  for (wchar_t& c : *name) {
    if (c >= L'A' && c <= L'Z')
      c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  value->assign(equals == std::wstring_view::npos ? std::wstring_view()
                                                  : text.substr(equals + 1));
  return true;
}

}  // namespace

std::wstring ProcessTypeFromCommandLine(std::wstring_view command_line) {
  const std::vector<std::wstring> arguments = SplitCommandLine(command_line);
  std::wstring type;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::wstring_view argument = TrimArgumentSpace(arguments[i]);
    // "--" ends the switches; what follows are plain arguments.
    if (argument == L"--")
      break;
    std::wstring name, value;
    if (ParseSwitch(argument, &name, &value) && name == L"type")
      type = value;
  }
  return type;
}
