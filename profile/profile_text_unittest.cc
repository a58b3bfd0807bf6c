/*
 * Runs tables of sample profile texts through the reading and writing functions and compares the
 * results byte for byte. Each read case goes through ReadValue with the whole text at hand, and
 * again through ScanInWindows with tiny windows, so both routes must agree on one expected value.
 * Each write case lets SetValue edit a copy, compares the entire text, then reads the value back.
 * A last test checks that values which would split a line are refused and leave the text alone.
 */
#include "profile/profile_text.h"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>

#include "gtest/gtest.h"

namespace {

using std::string_literals::operator""s;

// Room for 29 bytes and a terminator, so a longer value is cut. CutToBuffer stores '1' and forty
// '7's, 41 bytes, and gets back '1' and twenty-eight '7's.
constexpr size_t kBufferSize = 30;

struct ReadCase {
  // Becomes part of the gtest name, so it must be unique within its table and hold only letters,
  // digits and underscores.
  const char* name;
  // A std::string rather than a C string, so that a text can hold NUL bytes. Such literals need
  // the s suffix, or they would end at the first NUL.
  std::string text;
  const char* section;
  const char* key;
  // Empty both for a stored empty value and for a key or section that is not found, since the
  // reader gives the same result for these.
  std::string expected;
};

// Names the case instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

// In the lookalike case the wanted name is "Live": "[Lives]" matches four letters and fails on the
// 's' where ']' or a line break should follow, "[Liv]" fails on ']' against 'e', and "[Li ve]" on
// the blank against 'v'. Only "[lIvE]" matches once case is folded. Each section has a different
// Click value, so a wrong result shows which header was taken.
const ReadCase kReadCases[] = {
    {"Plain", "[Live]\nClick=1\n", "Live", "Click", "1"},
    {"NamesIgnoreCase", "[LIVE]\nCLICK=1\n", "Live", "click", "1"},
    {"BlanksAroundEverything", "  [ Live ] \n\t Click \t=\t 1 \t\n", "Live",
     "Click", "1"},
    {"OtherBlanksAndEndOfFileMark", "[Live]\nClick=\v1\f\x1a\n", "Live",
     "Click", "1"},
    {"DoubleQuotesRemoved", "[Live]\nClick=\"1\"\n", "Live", "Click", "1"},
    {"SingleQuotesRemoved", "[Live]\nClick='1'\n", "Live", "Click", "1"},
    {"OnlyOuterQuotePairRemoved", "[Live]\nClick=\"\"1\"\"\n", "Live", "Click",
     "\"1\""},
    {"MismatchedQuotesKept", "[Live]\nClick=\"1'\n", "Live", "Click", "\"1'"},
    {"LoneQuoteKept", "[Live]\nClick=\"\n", "Live", "Click", "\""},
    {"EqualsInValue", "[Live]\nClick=a=b\n", "Live", "Click", "a=b"},
    {"EmptyValue", "[Live]\nClick=\nStart=1\n", "Live", "Click", ""},
    {"OnlyFirstSectionSearched", "[Live]\nA=1\n[Live]\nClick=1\n", "Live",
     "Click", ""},
    {"FirstKeyWins", "[Live]\nClick=0\nClick=1\n", "Live", "Click", "0"},
    {"OtherSectionIgnored", "[Other]\nClick=1\n[Live]\nClick=0\n", "Live",
     "Click", "0"},
    {"SectionEndsAtNextHeader", "[Live]\n[Other]\nClick=1\n", "Live", "Click",
     ""},
    {"CommentIsNoKey", "[Live]\n;Click=1\n", "Live", "Click", ""},
    {"IndentedCommentIsNoKey", "[Live]\n \t;Click=1\n", "Live", "Click", ""},
    {"LineWithoutEqualsIsNoKey", "[Live]\nClick\n", "Live", "Click", ""},
    {"KeysBeforeFirstSectionBelongNowhere", "Click=1\n[Live]\n", "Live",
     "Click", ""},
    {"CrLf", "[Live]\r\nClick=1\r\n", "Live", "Click", "1"},
    {"CrOnly", "[Live]\rClick=1\rStart=2\r", "Live", "Start", "2"},
    {"NoFinalLineBreak", "[Live]\nClick=1", "Live", "Click", "1"},
    // As on Windows, a UTF-8 byte-order mark is part of the first line.
    {"Utf8ByteOrderMarkKeepsFirstLineFromBeingAHeader",
     "\xEF\xBB\xBF[Live]\nClick=1\n", "Live", "Click", ""},
    {"Utf8ByteOrderMarkLeavesLaterSections",
     "\xEF\xBB\xBF[Other]\nA=1\n[Live]\nClick=1\n", "Live", "Click", "1"},
    {"NulEndsValue", "[Live]\nClick=1\0junk\n"s, "Live", "Click", "1"},
    {"CutToBuffer", "[Live]\nClick=1" + std::string(40, '7') + "\n", "Live",
     "Click", "1" + std::string(28, '7')},
    {"QuotesRemovedBeforeCut",
     "[Live]\nClick=\"" + std::string(35, 'x') + "\"\n", "Live", "Click",
     std::string(29, 'x')},
    {"MissingSection", "[Other]\nClick=1\n", "Live", "Click", ""},
    {"MissingKey", "[Live]\nStart=1\n", "Live", "Click", ""},
    {"EmptyText", "", "Live", "Click", ""},
    // Headers of other sections are told apart from their first bytes; these
    // look like the wanted one for a while, or only after blanks.
    {"LookalikeHeadersPassedOver",
     "[Lives]\nClick=1\n[Liv]\nClick=2\n[L]\nClick=3\n[Li ve]\nClick=4\n"
     "[lIvE]\nClick=5\n",
     "Live", "Click", "5"},
    {"HeaderAfterBlanksAndTabs",
     "[Other]\nClick=1\n \t[\t live \v]x\nClick=2\n", "Live", "Click", "2"},
    {"BracketInsideALineIsNoHeader", "[Other]\nNote=[Live]\nClick=1\n", "Live",
     "Click", ""},
    {"HeaderWithoutClosingBracketIsAHeader",
     "[Other]\n[Live\nClick=1\n[Live]\nClick=2\n", "Live", "Click", "1"},
    {"HeaderWithoutClosingBracketNameTrimmed", "[ Live \t\r\nClick=1\r\n",
     "Live", "Click", "1"},
    {"HeaderWithoutClosingBracketEndsTheSection",
     "[Live]\nA=1\n[Other\nClick=1\n", "Live", "Click", ""},
    {"EmptySectionName", "[Other]\nClick=1\n[]\nClick=2\n", "", "Click", "2"},
    {"EmptySectionNameWithBlanks", "[ \t ]\nClick=3\n", "", "Click", "3"},
    {"ManySmallSectionsBeforeTheWantedOne",
     [] {
       // Each section takes 19 to 22 bytes, so the next '[' is always near and the header search
       // stays in its inline loop instead of going over to memchr. The names start with 'S', which
       // one look at the byte after '[' rules out for "Live".
       std::string text;
       for (int i = 0; i < 5000; ++i)
         text += "[Section" + std::to_string(i) + "]\r\nA=1\r\n\r\n";
       return text + "[Live]\r\nClick=1\r\n";
     }(),
     "Live", "Click", "1"},
    {"BinaryGarbageAround", "\x01\xFF\x00[x\n[Live]\n\xFE=\x80\nClick=1\n"s,
     "Live", "Click", "1"},
};

// Holds no state; it ties the two test bodies below to the one table, so a new case is run by
// both.
class ProfileReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ProfileReadTest, ReadsValue) {
  const ReadCase& c = GetParam();
  EXPECT_EQ(c.expected,
            profile::ReadValue(c.text, c.section, c.key, kBufferSize));
}

// Files are scanned through windows; the smallest windows put every line
// break, CR LF pair and byte-order mark across a window's edge somewhere.
std::string ReadThroughWindows(const std::string& text,
                               const char* section,
                               const char* key,
                               size_t window_size) {
  // A KeyScan carries its progress from window to window, so each read needs a fresh one.
  profile::KeyScan scan = profile::BeginKeyScan(section, key, kBufferSize);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a string.
  EXPECT_TRUE(profile::ScanInWindows(
      &scan,
      [&text](char* buffer, size_t size, uint64_t offset) -> int64_t {
        // substr throws when the start lies beyond the text, hence the clamp. At the end it gives
        // an empty piece, so the reader returns 0, which means end of text.
        const std::string piece =
            text.substr(std::min(offset, uint64_t{text.size()}), size);
        // Copies the bytes alone, with no terminator, so it stays within the size asked for.
        piece.copy(buffer, piece.size());
        return static_cast<int64_t>(piece.size());
      },
      window_size, text.size()));
  return scan.value;
}

TEST_P(ProfileReadTest, ReadsSameValueThroughSmallWindows) {
  const ReadCase& c = GetParam();
  // Sizes start at 1 because a window grows by doubling. For "[Live]\nClick=1\n" a 1-byte window
  // grows to 2, 4 and then 8 bytes, which hold the 7-byte header line and a 'C'. With those 7
  // bytes consumed, the refilled window holds "Click=1\n" exactly.
  for (size_t window_size = 1; window_size <= 8; ++window_size) {
    EXPECT_EQ(c.expected,
              ReadThroughWindows(c.text, c.section, c.key, window_size))
        << "window of " << window_size;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         ProfileReadTest,
                         testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                           return std::string(info.param.name);
                         });

// The section is not a field: the test writes to "Live" in every case.
struct WriteCase {
  const char* name;
  std::string text;
  const char* key;
  const char* value;
  // The whole text after the write: every byte outside the value is kept.
  std::string expected;
};

// Names the case instead of dumping its bytes.
void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name;
}

// Replacing swaps just the value's span. In ReplaceLongerValue the '7' lies at offsets 17 to 18,
// so six digits take its place and the text grows from 27 to 32 bytes. Quotes belong to the span
// and go with the old value. Adding inserts at one point: offset 15 in AddAfterLastKeyLine, right
// after "Click=1\n" and ahead of the blank line and comment.
const WriteCase kWriteCases[] = {
    {"ReplaceKeepsLayout",
     "; host settings\r\n\r\n[Other]\r\nX=1\r\n[Live]\r\n   Click  =  1  "
     "\r\nStart=0\r\n",
     "Click", "0",
     "; host settings\r\n\r\n[Other]\r\nX=1\r\n[Live]\r\n   Click  =  0  "
     "\r\nStart=0\r\n"},
    {"ReplaceQuotedValue", "[Live]\nClick=\"1\"\n", "Click", "0",
     "[Live]\nClick=0\n"},
    {"ReplaceLongerValue", "[Live]\nProcessId=7\nClick=1\n", "ProcessId",
     "123456", "[Live]\nProcessId=123456\nClick=1\n"},
    {"ReplaceEmptyValue", "[Live]\nProcessId=\n", "ProcessId", "42",
     "[Live]\nProcessId=42\n"},
    {"ReplaceKeepsNameCase", "[live]\nCLICK=1\n", "Click", "0",
     "[live]\nCLICK=0\n"},
    {"ReplaceOnlyFirstKey", "[Live]\nClick=1\nClick=1\n", "Click", "0",
     "[Live]\nClick=0\nClick=1\n"},
    {"ReplaceOnlyInFirstSection", "[Live]\nClick=1\n[Live]\nClick=1\n", "Click",
     "0", "[Live]\nClick=0\n[Live]\nClick=1\n"},
    {"ReplaceLastLineWithoutBreak", "[Live]\nClick=1", "Click", "0",
     "[Live]\nClick=0"},
    // The mark keeps the first line from being a header, for writes too.
    {"ByteOrderMarkLineIsNoSection", "\xEF\xBB\xBF[Live]\r\nClick=1\r\n",
     "Click", "0", "\xEF\xBB\xBF[Live]\r\nClick=1\r\n[Live]\r\nClick=0\r\n"},
    {"ReplaceUnderHeaderWithoutClosingBracket", "[Live\r\nClick=1\r\n", "Click",
     "0", "[Live\r\nClick=0\r\n"},
    {"ReplaceKeepsBinaryBytes",
     "[Bin]\nX=\x01\xFF\x00\xFE\n[Live]\nClick=1\n\x00\x80"s, "Click", "0",
     "[Bin]\nX=\x01\xFF\x00\xFE\n[Live]\nClick=0\n\x00\x80"s},
    {"AddAfterLastKeyLine", "[Live]\nClick=1\n\n; next\n[Other]\nA=1\n",
     "ProcessId", "5",
     "[Live]\nClick=1\nProcessId=5\n\n; next\n[Other]\nA=1\n"},
    {"AddAfterHeaderOfEmptySection", "[Live]\n;Click=1\n[Other]\n", "Click",
     "0", "[Live]\nClick=0\n;Click=1\n[Other]\n"},
    {"AddKeepsMissingFinalBreak", "[Live]\nClick=1", "ProcessId", "5",
     "[Live]\nClick=1\nProcessId=5"},
    {"AddUsesCrLf", "[Live]\r\nClick=1\r\n", "ProcessId", "5",
     "[Live]\r\nClick=1\r\nProcessId=5\r\n"},
    {"AddUsesCr", "[Live]\rClick=1\r", "ProcessId", "5",
     "[Live]\rClick=1\rProcessId=5\r"},
    {"AddToFirstOfTwoSections", "[Live]\nA=1\n[Live]\nB=1\n", "ProcessId", "5",
     "[Live]\nA=1\nProcessId=5\n[Live]\nB=1\n"},
    {"AddSectionAtEnd", "[Other]\r\nA=1\r\n", "ProcessId", "5",
     "[Other]\r\nA=1\r\n[Live]\r\nProcessId=5\r\n"},
    {"AddSectionAfterUnbrokenLastLine", "[Other]\r\nA=1", "ProcessId", "5",
     "[Other]\r\nA=1\r\n[Live]\r\nProcessId=5\r\n"},
    {"AddSectionToEmptyText", "", "ProcessId", "5", "[Live]\nProcessId=5\n"},
};

class ProfileWriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(ProfileWriteTest, ChangesOnlyTheValue) {
  const WriteCase& c = GetParam();
  // SetValue edits in place and the table is const, so each run works on its own copy.
  std::string text = c.text;
  // ASSERT ends the test here, since the comparisons below mean nothing after a refused write.
  ASSERT_TRUE(profile::SetValue(&text, "Live", c.key, c.value));
  EXPECT_EQ(c.expected, text);
  // Reading back gives the same bytes only because the table's values are short and have no outer
  // blanks or quotes, which a read would cut or strip.
  EXPECT_EQ(c.value, profile::ReadValue(text, "Live", c.key, kBufferSize));
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         ProfileWriteTest,
                         testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& info) {
                           return std::string(info.param.name);
                         });

// Stands outside the table because the table's test requires each write to succeed.
TEST(ProfileWriteTest, RefusesValuesThatWouldBreakTheLine) {
  const std::string original = "[Live]\nClick=1\n";
  // The second value would start a new line that reads as a section header. The third needs the s
  // suffix to keep its 3 bytes; as a plain literal it would end at the NUL and be the storable
  // "0".
  for (const std::string& value : {"0\n"s, "0\r[Evil]"s, "0\0x"s}) {
    std::string text = original;
    EXPECT_FALSE(profile::SetValue(&text, "Live", "Click", value));
    // SetValue checks the value before it scans or edits, so a refusal must leave the text
    // unchanged.
    EXPECT_EQ(original, text);
  }
}

}  // namespace
