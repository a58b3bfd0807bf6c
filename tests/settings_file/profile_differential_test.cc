// Reads one corpus of settings files through the project's profile module
// and through GetPrivateProfileStringA under Wine, and compares the values.
// The reference is real Windows, not Wine: the module follows the reads
// recorded on Windows (profile/profile_windows_reads_unittest.cc). Where
// Wine answers otherwise, kWineDeviations names the read and Windows' rule;
// where the module differs from Windows on purpose, kStatedDifferences says
// why. Any other difference fails, and so does a listed one that is no
// longer seen, so that a change in Wine or in the module shows.

#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "profile/profile_file.h"
#include "tests/test_support/scratch_dir.h"
#include "tests/test_support/wine.h"

namespace {

using std::string_literals::operator""s;
using testing_support::ReadFileOrDie;
using testing_support::ScratchDir;
using testing_support::SplitLines;
using testing_support::WindowsPathOf;
using testing_support::WriteFileOrDie;

constexpr size_t kBufferSize = 30;

testing_support::WineSetup g_wine;
std::string g_probe;

struct Query {
  const char* section;
  const char* key;
};

struct CorpusFile {
  const char* name;
  std::string content;
  std::vector<Query> queries;
};

const std::vector<Query> kLiveKeys = {{"Live", "Click"}, {"Live", "Start"}};

const CorpusFile kCorpus[] = {
    {"names_case", "[LIVE]\r\nCLICK=1\r\nstart=2\r\n", kLiveKeys},
    {"blanks_and_tabs", " \t[Live] \t\r\n \t Click \t= \t1 \t\r\nStart=\t2\r\n",
     kLiveKeys},
    {"blanks_inside_brackets", "[ Live ]\r\nClick=1\r\n", kLiveKeys},
    {"double_quotes", "[Live]\r\nClick=\"1\"\r\nStart=\" 2 \"\r\n", kLiveKeys},
    {"single_quotes", "[Live]\r\nClick='1'\r\nStart='2\"\r\n", kLiveKeys},
    {"empty_quotes", "[Live]\r\nClick=\"\"\r\nStart=\"\r\n", kLiveKeys},
    {"comments",
     "[Live]\r\n;Click=1\r\n  ;Start=2\r\n#Click=3\r\n",
     {{"Live", "Click"}, {"Live", "Start"}, {"Live", "#Click"}}},
    {"duplicate_sections", "[Live]\r\nClick=1\r\n[Live]\r\nStart=2\r\n",
     kLiveKeys},
    {"duplicate_keys", "[Live]\r\nClick=0\r\nClick=1\r\n", kLiveKeys},
    {"before_first_section", "Click=1\r\n[Live]\r\nStart=2\r\n", kLiveKeys},
    {"line_ends_lf", "[Live]\nClick=1\nStart=2\n", kLiveKeys},
    {"line_ends_crlf", "[Live]\r\nClick=1\r\nStart=2\r\n", kLiveKeys},
    {"line_ends_cr", "[Live]\rClick=1\rStart=2\r", kLiveKeys},
    {"no_final_line_break", "[Live]\r\nClick=1\r\nStart=2", kLiveKeys},
    {"utf8_bom", "\xEF\xBB\xBF[Live]\r\nClick=1\r\nStart=2\r\n", kLiveKeys},
    {"nul_in_value", "[Live]\r\nClick=1\0x\r\nStart=2\r\n"s, kLiveKeys},
    {"nul_before_section", "\0junk\r\n[Live]\r\nClick=1\r\n"s, kLiveKeys},
    {"long_values",
     "[Live]\r\nClick=1" + std::string(40, '0') + "\r\nStart=\"" +
         std::string(35, 'x') + "\"\r\n",
     kLiveKeys},
    {"no_equals", "[Live]\r\nClick\r\nStart=2\r\n", kLiveKeys},
    {"unclosed_bracket", "[Live\r\nClick=1\r\n[Live]\r\nStart=2\r\n",
     kLiveKeys},
    {"text_after_header", "[Live] trailing\r\nClick=1\r\n", kLiveKeys},
    {"empty_value_and_equals", "[Live]\r\nClick=\r\nStart=a=b\r\n", kLiveKeys},
    {"other_sections", "[Window]\r\nClick=9\r\n[Live]\r\nStart=2\r\n",
     kLiveKeys},
    {"mixed_line_ends", "[Live]\r\nClick=1\rStart=2\n", kLiveKeys},
    {"inline_semicolon", "[Live]\r\nClick=1 ; note\r\n", kLiveKeys},
    {"other_blank_characters", "[Live]\r\nClick=\v1\f\r\nStart=2\x1a\r\n",
     kLiveKeys},
    {"utf16le_bom",
     "\xFF\xFE[\0L\0i\0v\0e\0]\0\r\0\n\0C\0l\0i\0c\0k\0=\0"
     "1\0\r\0\n\0"s,
     kLiveKeys},
    {"blank_lines_and_indent", "\r\n\r\n   [Live]\r\n\r\n\tClick=1\r\n\r\n",
     kLiveKeys},
    {"unclosed_bracket_ends_section",
     "[Live]\r\nStart=2\r\n[Other\r\nClick=1\r\n", kLiveKeys},
    {"spaces_around_names_passed_in",
     "[Live]\r\nClick=1\r\nStart=2\r\n",
     {{" Live ", "Click"}, {"Live", "  Start "}}},
};

// A read on which two answers differ, and why.
struct KnownDifference {
  const char* file;
  const char* key;
  const char* ours;
  const char* wines;
  const char* reason;
};

// Where Wine does not answer as Windows does; the module's answer is
// Windows'.
const std::vector<KnownDifference> kWineDeviations = {
    {"utf8_bom", "Click", "", "1",
     "Windows keeps a UTF-8 byte-order mark as part of the first line, which "
     "is then no header; Wine skips the mark"},
    {"utf8_bom", "Start", "", "2", "as for Click"},
    // Windows takes a '[' line without ']' as a header named by the rest of
    // the line; Wine passes over the line.
    {"unclosed_bracket", "Click", "1", "",
     "Windows: \"[Live\" opens the Live section"},
    {"unclosed_bracket", "Start", "", "2",
     "Windows: the first of the two Live sections counts"},
    {"unclosed_bracket_ends_section", "Click", "", "1",
     "Windows: \"[Other\" ends the Live section"},
};

// Where the module differs from Windows on purpose (and Wine follows
// Windows).
const std::vector<KnownDifference> kStatedDifferences = {
    {"utf16le_bom", "Click", "", "1",
     "UTF-16 files are decoded by Windows; the host writes its file in the "
     "ANSI code page, which the Linux module reads as bytes"},
};

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// Hands |requests| to the probe under Wine and returns its result lines.
std::vector<std::string> RunProbe(const ScratchDir& dir,
                                  const std::string& requests) {
  WriteFileOrDie(dir.Join("requests.txt"), requests);
  const int exit_status =
      g_wine
          .Run(g_probe,
               {WindowsPathOf(dir.Join("requests.txt")),
                WindowsPathOf(dir.Join("results.txt"))},
               dir.path(), std::string(),
               [](const testing_support::ChildResult& result) {
                 return result.exit_status == 0;
               })
          .exit_status;
  EXPECT_EQ(0, exit_status) << "the profile probe failed under Wine";
  return exit_status == 0 ? SplitLines(ReadFileOrDie(dir.Join("results.txt")))
                          : std::vector<std::string>();
}

TEST(ProfileDifferentialTest, ReadsAgreeWithWindowsProfileFunctions) {
  ScratchDir dir;
  std::string requests;
  struct Asked {
    const char* file;
    const char* key;
    std::string ours;
  };
  std::vector<Asked> asked;
  for (const CorpusFile& file : kCorpus) {
    const std::string path = dir.Join(std::string(file.name) + ".ini");
    WriteFileOrDie(path, file.content);
    for (const Query& query : file.queries) {
      requests += "read\t" + WindowsPathOf(path) + "\t" + query.section + "\t" +
                  query.key + "\n";
      asked.push_back({file.name, query.key,
                       profile::ReadProfileString(path, query.section,
                                                  query.key, kBufferSize)});
    }
  }
  const std::vector<std::string> wines = RunProbe(dir, requests);
  ASSERT_EQ(asked.size(), wines.size());
  // The probe really read: the first file's "Click" is "1".
  EXPECT_EQ(Hex("1"), wines[0]);

  std::vector<const KnownDifference*> known;
  for (const auto* list : {&kWineDeviations, &kStatedDifferences}) {
    for (const KnownDifference& difference : *list)
      known.push_back(&difference);
  }
  std::vector<bool> difference_seen(known.size(), false);
  for (size_t i = 0; i < asked.size(); ++i) {
    const std::string ours = Hex(asked[i].ours);
    if (ours == wines[i])
      continue;
    bool listed = false;
    for (size_t d = 0; d < known.size(); ++d) {
      if (asked[i].file == std::string(known[d]->file) &&
          asked[i].key == std::string(known[d]->key) &&
          ours == Hex(known[d]->ours) && wines[i] == Hex(known[d]->wines)) {
        listed = difference_seen[d] = true;
      }
    }
    EXPECT_TRUE(listed) << asked[i].file << " " << asked[i].key << ": ours \""
                        << asked[i].ours << "\" (" << ours << "), Wine's "
                        << wines[i];
  }
  for (size_t d = 0; d < known.size(); ++d) {
    EXPECT_TRUE(difference_seen[d])
        << "no longer differs: " << known[d]->file << " " << known[d]->key;
  }
}

struct WriteCase {
  const char* name;
  // Null for a file that does not exist yet.
  const char* content;
  const char* key;
  const char* value;
};

const WriteCase kWriteCases[] = {
    {"replace", "; note\r\n\r\n[Live]\r\n  Click = 1 \r\nStart=1\r\n", "Click",
     "0"},
    {"replace_quoted", "[Live]\r\nClick=\"1\"\r\n", "Click", "0"},
    {"add_key", "[Live]\r\nClick=1\r\n\r\n[Window]\r\nW=1\r\n", "ProcessId",
     "123"},
    {"add_key_no_final_break", "[Live]\r\nClick=1", "ProcessId", "123"},
    {"add_key_to_first_section", "[Live]\r\nClick=1\r\n[Live]\r\nStart=1\r\n",
     "ProcessId", "123"},
    {"add_section", "[Window]\r\nW=1\r\n", "ProcessId", "123"},
    {"new_file", nullptr, "ProcessId", "123"},
};

// Both implementations apply the same write to copies of one file; the
// values that Windows' GetPrivateProfileStringA then reads from the two
// results must agree. The bytes may differ: Wine rewrites the whole file,
// dropping blank lines and indentation, while the Linux module keeps every
// byte it does not change, as Windows does.
TEST(ProfileDifferentialTest, WritesAgreeWithWindowsProfileFunctions) {
  ScratchDir dir;
  const Query kReadBack[] = {{"Live", "Click"},
                             {"Live", "Start"},
                             {"Live", "ProcessId"},
                             {"Window", "W"}};
  std::string requests;
  std::vector<std::string> our_write_results;
  for (const WriteCase& c : kWriteCases) {
    const std::string ours = dir.Join(std::string(c.name) + ".ours.ini");
    const std::string wines = dir.Join(std::string(c.name) + ".wine.ini");
    if (c.content) {
      WriteFileOrDie(ours, c.content);
      WriteFileOrDie(wines, c.content);
    }
    our_write_results.push_back(
        profile::WriteProfileString(ours, "Live", c.key, c.value) ? "ok"
                                                                  : "failed");
    requests += "write\t" + WindowsPathOf(wines) + "\tLive\t" + c.key + "\t" +
                c.value + "\n";
  }
  // A missing folder fails in both.
  const std::string nowhere = dir.Join("missing/Tessarin.ini");
  our_write_results.push_back(
      profile::WriteProfileString(nowhere, "Live", "Click", "0") ? "ok"
                                                                 : "failed");
  requests += "write\t" + WindowsPathOf(nowhere) + "\tLive\tClick\t0\n";
  EXPECT_EQ(our_write_results, RunProbe(dir, requests));

  // Read back through the Windows functions, so that neither result is
  // judged by the module that wrote one of them.
  std::string read_back;
  std::vector<std::string> asked;
  for (const WriteCase& c : kWriteCases) {
    for (const char* copy : {".ours.ini", ".wine.ini"}) {
      const std::string path = dir.Join(std::string(c.name) + copy);
      for (const Query& query : kReadBack) {
        read_back += "read\t" + WindowsPathOf(path) + "\t" + query.section +
                     "\t" + query.key + "\n";
      }
    }
    for (const Query& query : kReadBack)
      asked.push_back(std::string(c.name) + " " + query.section + "/" +
                      query.key);
  }
  const std::vector<std::string> values = RunProbe(dir, read_back);
  ASSERT_EQ(2 * asked.size(), values.size());
  const size_t per_case = std::size(kReadBack);
  for (size_t i = 0; i < asked.size(); ++i) {
    const size_t ours = (i / per_case) * 2 * per_case + i % per_case;
    EXPECT_EQ(values[ours + per_case], values[ours]) << asked[i];
  }
  // The probe really read what was written: "replace" lowered its flag.
  EXPECT_EQ(Hex("0"), values[0]);
  EXPECT_EQ(Hex("0"), values[per_case]);
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::RunWineProbeTests(argc, argv, &g_wine, &g_probe);
}
