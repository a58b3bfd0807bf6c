#include "subprocess/profile_text.h"

#include <cstring>

namespace profile {

namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// One line of the text: [begin, end) is its content, [end, next) its line
// break (LF, CR LF or CR; empty for a last line without one).
struct Line {
  size_t begin;
  size_t end;
  size_t next;
};

// Where the key sits, or where it would go.
struct KeyScan {
  bool section_found = false;
  bool key_found = false;
  // With |key_found|: the value, without surrounding blanks.
  size_t value_begin = 0;
  size_t value_end = 0;
  // Without |key_found| but with |section_found|: the end of the section's
  // last key line (or of its header), line break included.
  size_t insert_at = 0;
  bool insert_after_unbroken_line = false;
};

// Blanks around names and values: spaces and tabs, the other white space
// that is not a line break, and the DOS end-of-file mark, as Windows does.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a';
}

char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i]))
      return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

size_t FirstLineStart(std::string_view text) {
  return text.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark
             ? kUtf8ByteOrderMark.size()
             : 0;
}

Line LineAt(std::string_view text, size_t begin) {
  size_t end = begin;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r')
    ++end;
  size_t next = end;
  if (next < text.size()) {
    if (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n')
      next += 2;
    else
      next += 1;
  }
  return {begin, end, next};
}

// Recognises a section header "[name]" and gives its name without blanks.
bool ParseSectionHeader(std::string_view content, std::string_view* name) {
  if (content.empty() || content.front() != '[')
    return false;
  const size_t close = content.find(']');
  if (close == std::string_view::npos)
    return false;
  *name = TrimBlanks(content.substr(1, close - 1));
  return true;
}

KeyScan ScanForKey(std::string_view text,
                   std::string_view section,
                   std::string_view key) {
  KeyScan scan;
  bool in_section = false;
  for (size_t pos = FirstLineStart(text); pos < text.size();) {
    const Line line = LineAt(text, pos);
    pos = line.next;
    size_t content_begin = line.begin;
    while (content_begin < line.end && IsBlank(text[content_begin]))
      ++content_begin;
    const std::string_view content =
        text.substr(content_begin, line.end - content_begin);

    std::string_view header_name;
    if (ParseSectionHeader(content, &header_name)) {
      // Only the first section of a name counts; it ends at the next header.
      if (in_section)
        break;
      if (EqualsIgnoringAsciiCase(header_name, section)) {
        in_section = true;
        scan.section_found = true;
        scan.insert_at = line.next;
        scan.insert_after_unbroken_line = line.next == line.end;
      }
      continue;
    }
    if (!in_section || content.empty() || content.front() == ';')
      continue;
    const size_t equals = content.find('=');
    if (equals == std::string_view::npos)
      continue;

    scan.insert_at = line.next;
    scan.insert_after_unbroken_line = line.next == line.end;
    if (!EqualsIgnoringAsciiCase(TrimBlanks(content.substr(0, equals)), key))
      continue;
    const std::string_view raw_value = content.substr(equals + 1);
    const std::string_view value = TrimBlanks(raw_value);
    scan.key_found = true;
    scan.value_begin =
        content_begin + equals + 1 + (value.data() - raw_value.data());
    scan.value_end = scan.value_begin + value.size();
    break;
  }
  return scan;
}

// The line break new lines use: the first one in the text, else LF.
std::string_view LineBreakOf(std::string_view text) {
  const Line first = LineAt(text, 0);
  if (first.next == first.end)
    return "\n";
  return text.substr(first.end, first.next - first.end);
}

}  // namespace

std::string ReadValue(std::string_view text,
                      std::string_view section,
                      std::string_view key,
                      size_t buffer_size) {
  if (buffer_size == 0)
    return std::string();
  const KeyScan scan = ScanForKey(text, section, key);
  if (!scan.key_found)
    return std::string();

  std::string_view value =
      text.substr(scan.value_begin, scan.value_end - scan.value_begin);
  // The value is a C string: a NUL byte ends it.
  value = TrimBlanks(value.substr(0, value.find('\0')));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value.substr(0, buffer_size - 1));
}

bool SetValue(std::string* text,
              std::string_view section,
              std::string_view key,
              std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) !=
      std::string_view::npos) {
    return false;
  }
  const KeyScan scan = ScanForKey(*text, section, key);
  if (scan.key_found) {
    text->replace(scan.value_begin, scan.value_end - scan.value_begin, value);
    return true;
  }

  const std::string line_break(LineBreakOf(*text));
  std::string key_line(key);
  key_line += '=';
  key_line += value;

  if (scan.section_found) {
    // A last line without a line break stays without one.
    const std::string insertion = scan.insert_after_unbroken_line
                                      ? line_break + key_line
                                      : key_line + line_break;
    text->insert(scan.insert_at, insertion);
    return true;
  }

  if (!text->empty() && text->back() != '\n' && text->back() != '\r')
    *text += line_break;
  *text += '[';
  *text += section;
  *text += ']';
  *text += line_break;
  *text += key_line;
  *text += line_break;
  return true;
}

}  // namespace profile
