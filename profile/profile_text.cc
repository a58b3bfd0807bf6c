#include "profile/profile_text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "profile/profile_chars.h"
#include "profile/profile_text_search.h"

namespace profile {

namespace {

// One line of a window: [begin, end) is its content, [end, next) its line
// break (LF, CR LF or CR; empty for a last line without one).
struct Line {
  size_t begin;
  size_t end;
  size_t next;
};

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

Line LineAt(std::string_view window, size_t begin) {
  const size_t end = FindLineBreak(window, begin);
  size_t next = end;
  if (next < window.size()) {
    if (window[next] == '\r' && next + 1 < window.size() &&
        window[next + 1] == '\n') {
      next += 2;
    } else {
      next += 1;
    }
  }
  return {begin, end, next};
}

// A line is complete when its line break is in the window, unless that is
// a CR at the window's end, which may be the first half of a CR LF.
bool IsCompleteLine(std::string_view window, const Line& line, bool at_end) {
  if (at_end)
    return true;
  if (line.end == window.size())
    return false;
  return !(window[line.end] == '\r' && line.end + 1 == window.size());
}

// Recognises a section header "[name]" and gives its name without blanks.
// As on Windows, the first ']' ends the name, and a line without one is a
// header all the same, named by the rest of the line.
bool ParseSectionHeader(std::string_view content, std::string_view* name) {
  if (content.empty() || content.front() != '[')
    return false;
  *name = TrimBlanks(content.substr(1, content.find(']') - 1));
  return true;
}

// Windows strips spaces, and no other blank, from the section and key
// names it is given.
std::string_view TrimSpaces(std::string_view name) {
  while (!name.empty() && name.front() == ' ')
    name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ')
    name.remove_suffix(1);
  return name;
}

// Windows keeps the length of a value in 16 bits: a value of 65,536 bytes
// or more reads as its length modulo 65,536.
constexpr size_t kValueLengthModulus = 65536;

// The position after the last line break at or after |pos|, or |pos|.
size_t AfterLastLineBreak(std::string_view window, size_t pos) {
  for (size_t i = window.size(); i > pos; --i) {
    if (IsLineBreak(window[i - 1]))
      return i;
  }
  return pos;
}

// The value as a buffer of |buffer_size| bytes, terminator included,
// receives it from GetPrivateProfileString.
std::string ValueThroughBuffer(std::string_view value, size_t buffer_size) {
  if (buffer_size == 0)
    return std::string();
  // The value is a C string: a NUL byte ends it.
  value = TrimBlanks(value.substr(0, value.find('\0')));
  value = value.substr(0, value.size() % kValueLengthModulus);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value.substr(0, buffer_size - 1));
}

// Takes in one complete line of the wanted section, or a header.
void ScanLine(KeyScan* scan,
              std::string_view window,
              const Line& line,
              uint64_t offset) {
  size_t content_begin = line.begin;
  while (content_begin < line.end && IsBlank(window[content_begin]))
    ++content_begin;
  const std::string_view content =
      window.substr(content_begin, line.end - content_begin);

  std::string_view header_name;
  if (ParseSectionHeader(content, &header_name)) {
    // Only the first section of a name counts; it ends at the next header.
    if (scan->in_section) {
      scan->finished = true;
    } else if (EqualsIgnoringAsciiCase(header_name, scan->section)) {
      scan->in_section = true;
      scan->section_found = true;
      scan->insert_at = offset + line.next;
      scan->insert_after_unbroken_line = line.next == line.end;
    }
    return;
  }
  if (!scan->in_section || content.empty() || content.front() == ';')
    return;
  const size_t equals = content.find('=');
  if (equals == std::string_view::npos)
    return;

  scan->insert_at = offset + line.next;
  scan->insert_after_unbroken_line = line.next == line.end;
  if (!EqualsIgnoringAsciiCase(TrimBlanks(content.substr(0, equals)),
                               scan->key)) {
    return;
  }
  const std::string_view raw_value = content.substr(equals + 1);
  const std::string_view value = TrimBlanks(raw_value);
  const size_t value_begin =
      content_begin + equals + 1 + (value.data() - raw_value.data());
  scan->key_found = true;
  scan->finished = true;
  scan->value_begin = offset + value_begin;
  scan->value_end = scan->value_begin + value.size();
  scan->value = ValueThroughBuffer(value, scan->buffer_size);
}

}  // namespace

bool IsStorableValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) ==
         std::string_view::npos;
}

KeyScan BeginKeyScan(std::string_view section,
                     std::string_view key,
                     size_t buffer_size) {
  KeyScan scan;
  scan.section = std::string(TrimSpaces(section));
  scan.key = std::string(TrimSpaces(key));
  scan.buffer_size = buffer_size;
  return scan;
}

size_t ScanWindow(KeyScan* scan,
                  std::string_view window,
                  uint64_t offset,
                  bool at_end) {
  // A UTF-8 byte-order mark is no mark to Windows: it is part of the first
  // line, which it keeps from being a section header.
  size_t pos = 0;
  if (scan->inside_skipped_line) {
    const size_t line_break = FindLineBreak(window, pos);
    if (line_break == window.size())
      return window.size();
    scan->inside_skipped_line = false;
    pos = line_break + 1;
  }
  const size_t first_line = pos;

  while (!scan->finished && pos < window.size()) {
    if (!scan->in_section) {
      const size_t bracket_line =
          NextCandidateHeaderLine(window, pos, first_line, scan->section);
      if (bracket_line == std::string_view::npos) {
        // No header starts in the rest of the window, and the line it ends
        // in cannot become one unless it is all blanks so far.
        if (at_end)
          return window.size();
        const size_t resume = AfterLastLineBreak(window, pos);
        if (TrimBlanks(window.substr(resume)).empty())
          return resume;
        scan->inside_skipped_line = true;
        return window.size();
      }
      pos = bracket_line;
    }
    const Line line = LineAt(window, pos);
    if (!IsCompleteLine(window, line, at_end))
      return pos;
    ScanLine(scan, window, line, offset);
    pos = line.next;
  }
  return pos;
}

bool ScanInWindows(KeyScan* scan,
                   const ReadTextAt& read_at,
                   size_t window_size,
                   uint64_t text_size) {
  // Left uninitialised: every byte is read into before it is looked at.
  size_t capacity = window_size;
  std::unique_ptr<char[]> window(new char[capacity]);
  size_t filled = 0;
  uint64_t offset = 0;
  bool at_end = false;
  while (!scan->finished) {
    while (!at_end && filled < capacity) {
      const uint64_t wanted =
          std::min<uint64_t>(capacity - filled, text_size - offset - filled);
      const int64_t n =
          wanted ? read_at(window.get() + filled, wanted, offset + filled) : 0;
      if (n < 0)
        return false;
      filled += static_cast<size_t>(n);
      at_end = n == 0 || offset + filled == text_size;
    }
    const size_t consumed = ScanWindow(
        scan, std::string_view(window.get(), filled), offset, at_end);
    if (at_end)
      break;
    if (consumed == 0) {
      std::unique_ptr<char[]> larger(new char[capacity * 2]);
      std::memcpy(larger.get(), window.get(), filled);
      window = std::move(larger);
      capacity *= 2;
      continue;
    }
    std::memmove(window.get(), window.get() + consumed, filled - consumed);
    filled -= consumed;
    offset += consumed;
  }
  return true;
}

namespace {

// The line break of the text's first line, or LF when it has none. Reads
// no further than that line.
bool FirstLineBreak(const ReadTextAt& read_at,
                    uint64_t text_size,
                    std::string* line_break) {
  char buffer[4096];
  for (uint64_t offset = 0; offset < text_size;) {
    const int64_t n = read_at(buffer,
                              static_cast<size_t>(std::min<uint64_t>(
                                  sizeof(buffer), text_size - offset)),
                              offset);
    if (n < 0)
      return false;
    if (n == 0)
      break;
    const std::string_view chunk(buffer, static_cast<size_t>(n));
    const size_t at = FindLineBreak(chunk, 0);
    if (at < chunk.size()) {
      if (chunk[at] == '\n') {
        *line_break = "\n";
        return true;
      }
      // A CR, alone or the first half of CR LF.
      const uint64_t after = offset + at + 1;
      char next = 0;
      if (after < text_size && read_at(&next, 1, after) < 0)
        return false;
      *line_break = after < text_size && next == '\n' ? "\r\n" : "\r";
      return true;
    }
    offset += static_cast<uint64_t>(n);
  }
  *line_break = "\n";
  return true;
}

bool EndsWithLineBreak(const ReadTextAt& read_at,
                       uint64_t text_size,
                       bool* ends_with_line_break) {
  char last = 0;
  if (text_size > 0 && read_at(&last, 1, text_size - 1) != 1)
    return false;
  *ends_with_line_break = text_size > 0 && IsLineBreak(last);
  return true;
}

}  // namespace

bool EditForValue(const KeyScan& scan,
                  std::string_view value,
                  const ReadTextAt& read_at,
                  uint64_t text_size,
                  TextEdit* edit) {
  *edit = TextEdit();
  if (scan.key_found) {
    edit->begin = scan.value_begin;
    edit->end = scan.value_end;
    edit->text = std::string(value);
    return true;
  }

  std::string line_break;
  if (!FirstLineBreak(read_at, text_size, &line_break))
    return false;
  std::string key_line = scan.key;
  key_line += '=';
  key_line += value;
  if (scan.section_found) {
    // A last line without a line break stays without one.
    edit->begin = edit->end = scan.insert_at;
    edit->text = scan.insert_after_unbroken_line ? line_break + key_line
                                                 : key_line + line_break;
    return true;
  }

  bool ends_with_line_break = false;
  if (!EndsWithLineBreak(read_at, text_size, &ends_with_line_break))
    return false;
  edit->begin = edit->end = text_size;
  if (text_size > 0 && !ends_with_line_break)
    edit->text = line_break;
  edit->text += '[';
  edit->text += scan.section;
  edit->text += ']';
  edit->text += line_break;
  edit->text += key_line;
  edit->text += line_break;
  return true;
}

std::string ReadValue(std::string_view text,
                      std::string_view section,
                      std::string_view key,
                      size_t buffer_size) {
  KeyScan scan = BeginKeyScan(section, key, buffer_size);
  ScanWindow(&scan, text, 0, /*at_end=*/true);
  return scan.value;
}

bool SetValue(std::string* text,
              std::string_view section,
              std::string_view key,
              std::string_view value) {
  if (!IsStorableValue(value))
    return false;
  KeyScan scan = BeginKeyScan(section, key, 0);
  ScanWindow(&scan, *text, 0, /*at_end=*/true);

  const ReadTextAt read_text = [text](char* buffer, size_t size,
                                      uint64_t offset) -> int64_t {
    if (offset >= text->size())
      return 0;
    const size_t n = text->copy(buffer, size, static_cast<size_t>(offset));
    return static_cast<int64_t>(n);
  };
  TextEdit edit;
  if (!EditForValue(scan, value, read_text, text->size(), &edit))
    return false;
  text->replace(edit.begin, edit.end - edit.begin, edit.text);
  return true;
}

}  // namespace profile
