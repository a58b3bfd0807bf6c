// The reader against what the real Windows GetPrivateProfileStringA
// returns. Every row is a read that was recorded on Windows by the public
// suite WelliSolutions/IniFileFormatReverseEngineering (its C# tests call
// the Windows API; runs from 2021 to 2025), restated for a reader with an
// empty default. A row's name is the suite's test, and its variant where
// one test reads several times. Rows are grouped by the rule they show.
//
// Where this reader deliberately differs from Windows, the row says so and
// gives this reader's answer instead; the test then checks that answer,
// so that the difference stays the one stated.

#include <cstdio>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "profile/profile_file.h"
#include "tests/test_support/scratch_dir.h"

namespace {

using std::string_literals::operator""s;
using testing_support::ScratchDir;
using testing_support::WriteFileOrDie;

// Printed after "stated difference: " when this reader's answer to the UTF16LE row is not the one
// recorded in that row. It is a named array, not text inside the table, so the row stays readable
// and can hold a plain pointer to it that lasts as long as the program.
constexpr char kUtf16Difference[] =
    "Windows decodes a UTF-16LE file with its byte-order mark; this reader "
    "takes every file as bytes in the ANSI code page, since reading such a "
    "file would also mean writing the answer in UTF-16LE, and no host of "
    "the executable writes one";

// The file that most of the suite's tests read.
constexpr char kKnownContent[] =
    "[SectionName]\r\nTestKey=TestValue\r\n[SectionName2]\r\nTestKey2="
    "TestValue2\r\n";

// The two byte orders get names so that a row reads as UTF-16LE or UTF-16BE, where a bare true or
// false passed to Utf16 would not tell which one is meant.
constexpr bool kLowByteFirst = false;
constexpr bool kHighByteFirst = true;

// |ascii| in UTF-16, each code unit's bytes in the order given.
std::string Utf16(const char* ascii, bool high_byte_first) {
  // A std::string counts its length and does not look for a terminator, so the zero bytes that
  // make up half of this text survive here, in the table and on the way to the file. As a plain C
  // string the low-byte-first form would end after its first character.
  std::string bytes;
  // Stops at the terminating NUL, so the input cannot contain one. No byte-order mark is added: a
  // row that wants a mark puts it in front of the result, which keeps the mark's bytes visible in
  // the table.
  for (const char* c = ascii; *c; ++c) {
    // This line and the next each append exactly one byte, one of them the character and the other
    // zero. For '[', which is 0x5B, low byte first gives 5B 00 and high byte first gives 00 5B. A
    // zero high byte is right for ASCII alone; a character above 0x7F in the source text would not
    // become its proper code unit this way.
    bytes += high_byte_first ? '\0' : *c;
    bytes += high_byte_first ? *c : '\0';
  }
  // The result has two bytes for each input character, line breaks included: a "\r\n" comes out as
  // four bytes, so a reader that works on bytes finds a zero between the CR and the LF.
  return bytes;
}

// One recorded read: the file as it was, the arguments of the call, and the answer. The rows fill
// it by position, so the order of the members is part of the table's format; a new member belongs
// at the end with a default, or every row must change. The last two members go together and are
// left out where the reader is to answer as Windows did.
struct WindowsRead {
  // Used for the failure trace and nothing else, so it may hold spaces, slashes and brackets. The
  // bracketed part tells apart several reads of one suite test, such as the same file read with
  // the section in lower and in upper case.
  const char* name;
  // The file's bytes; none for a missing file.
  std::optional<std::string> file;
  // The section as the caller passes it, not as the file spells it. Blanks, quotes and letter case
  // are kept exactly, since many rows are about how such a name is matched: " SectionName " finds
  // [SectionName], while a name with a leading tab does not.
  std::string section;
  // A std::string and not a pointer because one row builds its key at run time, 1,048,576
  // characters long. Like the section it reaches the reader through c_str(), so a NUL inside it
  // would end the name early.
  std::string key;
  // Counts the terminating NUL, as the Windows function's size argument does. A size of 5 leaves
  // room for four characters, so TestValue comes back as Test. The long-value rows pass the length
  // plus two, for example 65536 for 65534 characters, so that the buffer is not what shortens the
  // answer.
  size_t buffer_size;
  // What Windows returned.
  std::string windows;
  // Where this reader differs on purpose: its answer, and why.
  std::optional<std::string> ours = std::nullopt;
  // The reason for the difference, printed when the check of this reader's own answer fails. It is
  // read only for a row that sets that answer, and a row that sets one should always set the
  // other, or the failure would come without its explanation.
  const char* difference = nullptr;
};

// Rows do not depend on each other or on their order, because the test starts each one without a
// file. To add a read, state the file's bytes and what Windows returned; leaving out the last two
// members demands the same answer from this reader. The long-value rows show the length wrapping
// at 65,536: 65,535 characters come back whole, while 65,537 leave a remainder of 1 and come back
// as a single x. File text given as a plain literal ends at its first NUL, so content with zero
// bytes has to come as a std::string, as Utf16 returns it.
const WindowsRead kWindowsReads[] = {
    // Finding a value, and what is missing.
    {"Reading.AnIniFileWithKnownContent / TheContentIsAccessed", kKnownContent,
     "SectionName", "TestKey", 1024, "TestValue"},
    {"Reading.AnIniFileWithKnownContent / ANonExistingKeyIsAccessed",
     kKnownContent, "SectionName", "NonExistingKey", 1024, ""},
    {"Reading.AnIniFileWithKnownContent / ANonExistingSectionIsAccessed",
     kKnownContent, "NonExistingSection", "TestKey", 1024, ""},
    {"Reading.NoIniFile", std::nullopt, "SectionName", "TestKey", 1024, ""},
    // Letter case of names.
    {"Casing.AnSectionWithUpperCaseLetters [lower]", kKnownContent,
     "sectionname", "TestKey", 1024, "TestValue"},
    {"Casing.AnSectionWithUpperCaseLetters [upper]", kKnownContent,
     "SECTIONNAME", "TestKey", 1024, "TestValue"},
    {"Casing.AnEntryWithUpperCaseLetter [lower]", kKnownContent, "SectionName",
     "testkey", 1024, "TestValue"},
    {"Casing.AnEntryWithUpperCaseLetter [upper]", kKnownContent, "SectionName",
     "TESTKEY", 1024, "TestValue"},
    // Duplicate sections and keys.
    {"Reading.AnIniFileWithDuplicateKeys",
     "[SectionName]\r\nTestKey=TestValue\r\nTestKey=TestValue2", "SectionName",
     "TestKey", 1024, "TestValue"},
    {"Reading.AnIniFileWithDuplicateSections",
     "[SectionName]\r\n[SectionName]\r\nTestKey=TestValue", "SectionName",
     "TestKey", 1024, ""},
    // Blanks in the file around names and values.
    {"WhiteSpace.AValueWithWhitespace [space]",
     "[SectionName]\r\nTestKey= TestValue \r\n", "SectionName", "TestKey", 1024,
     "TestValue"},
    {"WhiteSpace.AValueWithWhitespace [tab]",
     "[SectionName]\r\nTestKey=\tTestValue\t\r\n", "SectionName", "TestKey",
     1024, "TestValue"},
    {"WhiteSpace.AValueWithWhitespace [VT]",
     "[SectionName]\r\nTestKey=\vTestValue\v\r\n", "SectionName", "TestKey",
     1024, "TestValue"},
    {"WhiteSpace.ASectionParameterWithSpaces", "[sec]\r\nTestKey=TestValue\r\n",
     "sec", "TestKey", 1024, "TestValue"},
    {"WhiteSpace.AKeyParameterWithSpaces", "[SectionName]\r\nkey=TestValue\r\n",
     "SectionName", "key", 1024, "TestValue"},
    {"WhiteSpace.ASectionNameWithWhitespacesBeforeTheBracket [space]",
     " [SectionName]\r\nTestKey=TestValue\r\n", "SectionName", "TestKey", 1024,
     "TestValue"},
    {"WhiteSpace.ASectionNameWithWhitespacesBeforeTheBracket [tab]",
     "\t[SectionName]\r\nTestKey=TestValue\r\n", "SectionName", "TestKey", 1024,
     "TestValue"},
    {"WhiteSpace.ASectionNameWithWhitespacesBeforeTheBracket [VT]",
     "\v[SectionName]\r\nTestKey=TestValue\r\n", "SectionName", "TestKey", 1024,
     "TestValue"},
    {"WhiteSpace.ASectionNameWithWhitespacesBeforeTheBracket [CR]",
     "\r[SectionName]\r\nTestKey=TestValue\r\n", "SectionName", "TestKey", 1024,
     "TestValue"},
    {"WhiteSpace.ASectionNameWithWhitespacesBeforeTheBracket [LF]",
     "\n[SectionName]\r\nTestKey=TestValue\r\n", "SectionName", "TestKey", 1024,
     "TestValue"},
    {"WhiteSpace.ASectionNameWithWhitespacesWithinTheBracket [space]",
     "[ x ]\r\nTestKey=TestValue\r\n", "x", "TestKey", 1024, "TestValue"},
    {"WhiteSpace.ASectionNameWithWhitespacesWithinTheBracket [tab]",
     "[\tx\t]\r\nTestKey=TestValue\r\n", "x", "TestKey", 1024, "TestValue"},
    {"WhiteSpace.ASectionNameWithWhitespacesWithinTheBracket [VT]",
     "[\vx\v]\r\nTestKey=TestValue\r\n", "x", "TestKey", 1024, "TestValue"},
    {"WhiteSpace.AKeyWithSpacesBeforeAndAfter [space]",
     "[SectionName]\r\n TestKey =TestValue\r\n", "SectionName", "TestKey", 1024,
     "TestValue"},
    {"WhiteSpace.AKeyWithSpacesBeforeAndAfter [tab]",
     "[SectionName]\r\n\tTestKey\t=TestValue\r\n", "SectionName", "TestKey",
     1024, "TestValue"},
    {"WhiteSpace.AKeyWithSpacesBeforeAndAfter [VT]",
     "[SectionName]\r\n\vTestKey\v=TestValue\r\n", "SectionName", "TestKey",
     1024, "TestValue"},
    // Blanks around the names passed in: spaces only are stripped.
    {"WhiteSpace.ASectionParameterWithSpace", kKnownContent, " SectionName ",
     "TestKey", 1024, "TestValue"},
    {"WhiteSpace.ASectionParameterWithTabs [tab]", kKnownContent,
     "\tSectionName", "TestKey", 1024, ""},
    {"WhiteSpace.ASectionParameterWithTabs [VT]", kKnownContent,
     "\vSectionName", "TestKey", 1024, ""},
    {"WhiteSpace.AKeyParameterWithWhitespaces [tab]", kKnownContent,
     "SectionName", "TestKey\t", 1024, ""},
    {"WhiteSpace.AKeyParameterWithWhitespaces [VT]", kKnownContent,
     "SectionName", "TestKey\v", 1024, ""},
    {"WhiteSpace.AKeyParameterWithWhitespaces [CR]", kKnownContent,
     "SectionName", "TestKey\r", 1024, ""},
    {"WhiteSpace.AKeyParameterWithWhitespaces [LF]", kKnownContent,
     "SectionName", "TestKey\n", 1024, ""},
    // Quotes around values, and none stripped from names.
    {"Quotes.AValueWithDifferentQuotes",
     "[SectionName]\r\nTestKey=  \"   TestValue   '  \r\n", "SectionName",
     "TestKey", 1024, "\"   TestValue   '"},
    {"Quotes.AValueWithDoubleQuotationMarks",
     "[SectionName]\r\nTestKey=  \"   TestValue   \"  \r\n", "SectionName",
     "TestKey", 1024, "   TestValue   "},
    {"Quotes.AValueWithSingleQuotationMarks",
     "[SectionName]\r\nTestKey=  '   TestValue   '  \r\n", "SectionName",
     "TestKey", 1024, "   TestValue   "},
    {"Quotes.AValueWithQuotesInQuotes [single outside single]",
     "[SectionName]\r\nTestKey=  ''   TestValue   ''  \r\n", "SectionName",
     "TestKey", 1024, "'   TestValue   '"},
    {"Quotes.AValueWithQuotesInQuotes [single outside double]",
     "[SectionName]\r\nTestKey=  '\"   TestValue   \"'  \r\n", "SectionName",
     "TestKey", 1024, "\"   TestValue   \""},
    {"Quotes.AValueWithQuotesInQuotes [double outside single]",
     "[SectionName]\r\nTestKey=  \"'   TestValue   '\"  \r\n", "SectionName",
     "TestKey", 1024, "'   TestValue   '"},
    {"Quotes.AValueWithQuotesInQuotes [double outside double]",
     "[SectionName]\r\nTestKey=  \"\"   TestValue   \"\"  \r\n", "SectionName",
     "TestKey", 1024, "\"   TestValue   \""},
    {"Quotes.AValueWithQuotesInWrongOrder",
     "[SectionName]\r\nTestKey=  '\"   TestValue   '\"  \r\n", "SectionName",
     "TestKey", 1024, "'\"   TestValue   '\""},
    {"Concept_Transfer.AKeyWithQuotes [single, quoted key]",
     "[SectionName]\r\n'TestKey'=TestValue\r\n", "SectionName", "'TestKey'",
     1024, "TestValue"},
    {"Concept_Transfer.AKeyWithQuotes [single, bare key]",
     "[SectionName]\r\n'TestKey'=TestValue\r\n", "SectionName", "TestKey", 1024,
     ""},
    {"Concept_Transfer.AKeyWithQuotes [double, quoted key]",
     "[SectionName]\r\n\"TestKey\"=TestValue\r\n", "SectionName", "\"TestKey\"",
     1024, "TestValue"},
    {"Concept_Transfer.AKeyWithQuotes [double, bare key]",
     "[SectionName]\r\n\"TestKey\"=TestValue\r\n", "SectionName", "TestKey",
     1024, ""},
    {"Concept_Transfer.ASectionWithQuotes [single, quoted section]",
     "['SectionName']\r\nTestKey=TestValue\r\n", "'SectionName'", "TestKey",
     1024, "TestValue"},
    {"Concept_Transfer.ASectionWithQuotes [single, bare section]",
     "['SectionName']\r\nTestKey=TestValue\r\n", "SectionName", "TestKey", 1024,
     ""},
    {"Concept_Transfer.ASectionWithQuotes [double, quoted section]",
     "[\"SectionName\"]\r\nTestKey=TestValue\r\n", "\"SectionName\"", "TestKey",
     1024, "TestValue"},
    {"Concept_Transfer.ASectionWithQuotes [double, bare section]",
     "[\"SectionName\"]\r\nTestKey=TestValue\r\n", "SectionName", "TestKey",
     1024, ""},
    // Comments: ';' at a line's start only, '#' is text.
    {"Semicolon.AnIniFileWithSemicolonAtBeginOfKey [;key]",
     "[SectionName]\r\n;key=TestValue\r\n", "SectionName", ";key", 1024, ""},
    {"Semicolon.AnIniFileWithSemicolonAtBeginOfKey [key]",
     "[SectionName]\r\n;key=TestValue\r\n", "SectionName", "key", 1024, ""},
    {"Semicolon.AnIniFileWithSpacesBeforeTheSemicolon [space; key]",
     "[SectionName]\r\n ;TestKey=TestValue\r\n", "SectionName", "TestKey", 1024,
     ""},
    {"Semicolon.AnIniFileWithSpacesBeforeTheSemicolon [space; ;key]",
     "[SectionName]\r\n ;TestKey=TestValue\r\n", "SectionName", ";TestKey",
     1024, ""},
    {"Semicolon.AnIniFileWithSpacesBeforeTheSemicolon [space; as written]",
     "[SectionName]\r\n ;TestKey=TestValue\r\n", "SectionName", " ;TestKey",
     1024, ""},
    {"Semicolon.AnIniFileWithSpacesBeforeTheSemicolon [tab; key]",
     "[SectionName]\r\n\t;TestKey=TestValue\r\n", "SectionName", "TestKey",
     1024, ""},
    {"Semicolon.AnIniFileWithSpacesBeforeTheSemicolon [tab; ;key]",
     "[SectionName]\r\n\t;TestKey=TestValue\r\n", "SectionName", ";TestKey",
     1024, ""},
    {"Semicolon.AnIniFileWithSpacesBeforeTheSemicolon [tab; as written]",
     "[SectionName]\r\n\t;TestKey=TestValue\r\n", "SectionName", "\t;TestKey",
     1024, ""},
    {"Semicolon.AnIniFileWithSpacesBeforeTheSemicolon [VT; key]",
     "[SectionName]\r\n\v;TestKey=TestValue\r\n", "SectionName", "TestKey",
     1024, ""},
    {"Semicolon.AnIniFileWithSpacesBeforeTheSemicolon [VT; ;key]",
     "[SectionName]\r\n\v;TestKey=TestValue\r\n", "SectionName", ";TestKey",
     1024, ""},
    {"Semicolon.AnIniFileWithSpacesBeforeTheSemicolon [VT; as written]",
     "[SectionName]\r\n\v;TestKey=TestValue\r\n", "SectionName", "\v;TestKey",
     1024, ""},
    {"Semicolon.AnIniFileWrittenWithSemicolonInValue",
     "[SectionName]\r\nTestKey=;nocomment\r\n", "SectionName", "TestKey", 1024,
     ";nocomment"},
    {"Semicolon.AKeyParameterWithSemicolon",
     "[SectionName]\r\nkey ;nocomment=TestValue\r\n", "SectionName",
     "key ;nocomment", 1024, "TestValue"},
    {"Semicolon.AnIniFileWrittenWithSemicolonInSection",
     "[;section]\r\nTestKey=TestValue\r\n", ";section", "TestKey", 1024,
     "TestValue"},
    {"Hashtag.AnIniFileWrittenWithHashtagInValue",
     "[SectionName]\r\nTestKey=#nocomment\r\n", "SectionName", "TestKey", 1024,
     "#nocomment"},
    {"Hashtag.AnIniFileWrittenWithHashtagInKey",
     "[SectionName]\r\n#comment=defaultValue\r\n", "SectionName", "#comment",
     1024, "defaultValue"},
    // Section headers: the first ']' ends a name, a line without one is a
    // header.
    {"SquareBracket.ASectionParameterWithOpeningBracket",
     "[[sec]\r\nTestKey=TestValue\r\n", "[sec", "TestKey", 1024, "TestValue"},
    {"SquareBracket.ASectionNameWithClosingBracket [sec]whoops]",
     "[sec]whoops]\r\nTestKey=TestValue\r\n", "sec]whoops", "TestKey", 1024,
     ""},
    {"SquareBracket.ASectionNameWithClosingBracket [sec]",
     "[sec]whoops]\r\nTestKey=TestValue\r\n", "sec", "TestKey", 1024,
     "TestValue"},
    {"SquareBracket.KeyValueBehindClosingSquareBracket",
     "[SectionName]TestKey=TestValue\r\n", "SectionName", "TestKey", 1024, ""},
    {"SquareBracket.ASectionNameWithMissingClosingBracket",
     "[SectionName   \r\nTestKey=TestValue\r\n", "SectionName", "TestKey", 1024,
     "TestValue"},
    {"SquareBracket.ASectionNameWithMissingOpeningBracket",
     "SectionName]\r\nTestKey=TestValue\r\n", "SectionName", "TestKey", 1024,
     ""},
    {"Abuse.ASectionNameWithAnotherSectionName [sec]",
     "[sec][sec2]]\r\nTestKey=defaultValue\r\n", "sec", "TestKey", 1024,
     "defaultValue"},
    {"Abuse.ASectionNameWithAnotherSectionName [sec][sec2]]",
     "[sec][sec2]]\r\nTestKey=defaultValue\r\n", "sec][sec2]", "TestKey", 1024,
     ""},
    {"Abuse.ASectionNameWithAnotherSectionName [sec2]",
     "[sec][sec2]]\r\nTestKey=defaultValue\r\n", "sec2", "TestKey", 1024, ""},
    {"Abuse.ASectionNameWithAnotherSectionName [sec2]]",
     "[sec][sec2]]\r\nTestKey=defaultValue\r\n", "sec2]", "TestKey", 1024, ""},
    {"Abuse.ASectionNameWithNewlineAndAnotherSectionName [sec2]",
     "[sec]\r\n[sec2]]\r\nTestKey=defaultValue\r\n", "sec2", "TestKey", 1024,
     "defaultValue"},
    {"Abuse.ASectionNameWithNewlineAndAnotherSectionName [sec]",
     "[sec]\r\n[sec2]]\r\nTestKey=defaultValue\r\n", "sec", "TestKey", 1024,
     ""},
    {"Abuse.ASectionNameMakingUpANewKeyValuePair [1]",
     "[sec]\r\nkey=value]\r\nTestKey=defaultValue\r\n", "sec", "key", 1024,
     "value]"},
    {"Abuse.ASectionNameMakingUpANewKeyValuePair [2]",
     "[sec]\r\nkey=value\r\n]\r\nTestKey=defaultValue\r\n", "sec", "key", 1024,
     "value"},
    // Empty names, and keys before any section.
    {"EdgeCases.ASectionWithNoName", "[]\r\nTestKey=TestValue\r\n", "",
     "TestKey", 1024, "TestValue"},
    {"SquareBracket.AValueWithoutAnySection [empty]",
     "TestKey=TestValue\r\n[SectionName]\r\nTestKey2=TestValue2\r\n", "",
     "TestKey", 1024, ""},
    {"SquareBracket.AValueWithoutAnySection [space]",
     "TestKey=TestValue\r\n[SectionName]\r\nTestKey2=TestValue2\r\n", " ",
     "TestKey", 1024, ""},
    {"SquareBracket.AValueWithoutAnySection [CR]",
     "TestKey=TestValue\r\n[SectionName]\r\nTestKey2=TestValue2\r\n", "\r",
     "TestKey", 1024, ""},
    {"SquareBracket.AValueWithoutAnySection [LF]",
     "TestKey=TestValue\r\n[SectionName]\r\nTestKey2=TestValue2\r\n", "\n",
     "TestKey", 1024, ""},
    {"SquareBracket.AValueWithoutAnySection [VT]",
     "TestKey=TestValue\r\n[SectionName]\r\nTestKey2=TestValue2\r\n", "\v",
     "TestKey", 1024, ""},
    {"Semicolon.AnIniFile / ACommentIsWrittenViaTheValueAndAnEmptyKey",
     "[SectionName]\r\n=;comment\r\n", "SectionName", "", 1024, ";comment"},
    // Buffer sizes and long values (lengths modulo 65,536).
    {"Reading.ASmallBuffer", kKnownContent, "SectionName", "TestKey", 5,
     "Test"},
    {"Reading.AZeroBuffer", kKnownContent, "SectionName", "TestKey", 0, ""},
    {"Limits.AValueOfLength65534",
     "[SectionName]\r\nTestKey="s + std::string(65534, 'x') + "\r\n",
     "SectionName", "TestKey", 65536, std::string(65534, 'x')},
    {"Limits.AValueOfLength65535",
     "[SectionName]\r\nTestKey="s + std::string(65535, 'x') + "\r\n",
     "SectionName", "TestKey", 65537, std::string(65535, 'x')},
    {"Limits.AValueOfLength65536",
     "[SectionName]\r\nTestKey="s + std::string(65536, 'x') + "\r\n",
     "SectionName", "TestKey", 65538, ""},
    {"Limits.AValueOfLength65537",
     "[SectionName]\r\nTestKey="s + std::string(65537, 'x') + "\r\n",
     "SectionName", "TestKey", 65539, "x"},
    {"Limits.ALargeKey",
     "[SectionName]\r\n"s + std::string(1048576, 'x') + "=TestValue\r\n",
     "SectionName", std::string(1048576, 'x'), 1024, "TestValue"},
    // Encodings: bytes as they are, a UTF-8 mark is part of the first line.
    {"UTF8.AFileWithUTF8BOM / ReadingTheContent [first section]",
     "\xEF\xBB\xBF"s + kKnownContent, "SectionName", "TestKey", 1024, ""},
    {"UTF8.AFileWithUTF8BOM / ReadingTheContent [second section]",
     "\xEF\xBB\xBF"s + kKnownContent, "SectionName2", "TestKey2", 1024,
     "TestValue2"},
    {"UTF16LE.AFileWithUTF16BOM",
     "\xFF\xFE"s + Utf16(kKnownContent, kLowByteFirst), "SectionName",
     "TestKey", 1024, "TestValue", ""s, kUtf16Difference},
    {"UTF16BE.UTF16BEBOM", "\xFE\xFF"s + Utf16(kKnownContent, kHighByteFirst),
     "SectionName", "TestKey", 1024, ""},
    {"UTF16BE.UTF16BEBOMAndLineBreak",
     "\xFE\xFF"s +
         Utf16("\r\n[SectionName]\r\nTestKey=TestValue\r\n", kHighByteFirst),
     "SectionName", "TestKey", 1024, ""},
    {"Encoding.AnIniFileWithUnicodeContent",
     "[SectionName]\r\nTestKey=Unicode\xE2\x9D\xA4\xEF\xB8\x8E\r\n",
     "SectionName", "TestKey", 1024, "Unicode\xE2\x9D\xA4\xEF\xB8\x8E"},
};

// Replays the table against the real file system: each row gets its file, one read and one
// comparison. The checks are EXPECT and not ASSERT, so a row that fails does not hide the ones
// after it, and one run shows the whole set of rules a change has broken.
TEST(WindowsReadsTest, ReaderAnswersAsWindowsDid) {
  ScratchDir dir;
  // All rows use this one path, which is why the loop has to clear it before each of them.
  const std::string path = dir.Join("settings.ini");
  // Taken by reference: a copy would duplicate the row's strings, and the row with the large key
  // holds two of more than a million characters, one in the file and one as the key.
  for (const WindowsRead& read : kWindowsReads) {
    // The EXPECT lines below are the same for every row, so a failure would not say which read it
    // came from without this trace. It lives until the end of the loop body and so covers one row.
    // The names are cut to 40 characters because the large key would otherwise flood the output;
    // substr returns a shorter name whole.
    SCOPED_TRACE(testing::Message()
                 << read.name << ", section \"" << read.section.substr(0, 40)
                 << "\", key \"" << read.key.substr(0, 40) << "\"");
    // Needed for the row without a file: it would otherwise read what the row before it left
    // behind, where SectionName and TestKey do exist, and get TestValue. The result is ignored
    // since there is nothing to remove the first time round or after a row that wrote no file.
    std::remove(path.c_str());
    // Having no value means that the file must not exist, which is a different case from a file
    // that exists and is empty; an empty string here would still create the file.
    if (read.file)
      WriteFileOrDie(path, *read.file);
    // The names go in unaltered, so any stripping or case folding that a row expects has to happen
    // inside the reader. The answer is a std::string, which lets the comparison below see its
    // exact length as well as its characters.
    const std::string got = profile::ReadProfileString(
        path, read.section.c_str(), read.key.c_str(), read.buffer_size);
    // Whether an answer of this reader's own is present decides, not what it contains, so an empty
    // answer can be stated as a difference too.
    if (read.ours) {
      // Checks the row itself, not the reader: an answer equal to the recorded one is no
      // difference, and the row should then drop its last two members. This keeps a stated
      // difference from outliving its reason.
      EXPECT_NE(read.windows, *read.ours);
      // The difference is pinned as firmly as agreement is. If the reader began to decode UTF-16LE
      // and returned TestValue, this check would fail, and the row and its explanation would have
      // to be changed along with the reader.
      EXPECT_EQ(*read.ours, got) << "stated difference: " << read.difference;
    } else {
      // The match is exact, blanks and quotes included. For a value written as two spaces, a
      // double quote, three spaces, TestValue, three spaces and a double quote, the outer blanks
      // and the quotes must be gone and the three spaces on either side of TestValue must remain.
      EXPECT_EQ(read.windows, got);
    }
  }
}

// A write stores what Windows would then read: the names passed in are
// stripped of their spaces before they are written, as Windows writes.
TEST(WindowsReadsTest, WritesStripSpacesFromNamesAsReadsDo) {
  ScratchDir dir;
  const std::string path = dir.Join("settings.ini");
  // The file starts with a different section, so the write has to add both a section and a key,
  // and the check below can also tell whether the entry already there was left alone.
  WriteFileOrDie(path, "[Other]\r\nA=1\r\n");
  // An ASSERT, because the checks that follow look at what this call stored and would say nothing
  // useful after a failed write. Both names have a space on either side, so stripping at one end
  // only would show.
  ASSERT_TRUE(profile::WriteProfileString(path, " Live ", " ProcessId ", "7"));
  // Compares the whole file because reading back would not prove that the spaces were stripped:
  // the reader ignores blanks inside the brackets and around a key, so "[ Live ]" and " ProcessId
  // =7" would be found all the same. It also fixes the layout: the new section follows the old
  // text directly, with no blank line between, and its lines end in CR LF.
  EXPECT_EQ("[Other]\r\nA=1\r\n[Live]\r\nProcessId=7\r\n",
            testing_support::ReadFileOrDie(path));
  // The plain names find the entry, as a caller that never used spaces would ask for it. A size of
  // 30 is far more than the one digit needs, so truncation plays no part in these reads.
  EXPECT_EQ("7", profile::ReadProfileString(path, "Live", "ProcessId", 30));
  // The reading side strips as well, and takes off more than one space: two in front of the
  // section and two behind the key, which differs from the spacing used for the write. Callers
  // that pad a name differently therefore still reach the same entry.
  EXPECT_EQ("7", profile::ReadProfileString(path, "  Live", "ProcessId  ", 30));
  // Only spaces: a tab belongs to the name.
  EXPECT_EQ("", profile::ReadProfileString(path, "\tLive", "ProcessId", 30));
}

}  // namespace
