// Hosts write their settings file at any moment of a write of the profile
// library. This program counts the steps one undisturbed write takes on
// the file (every call it makes on it: opens, status calls, reads, lease
// calls, writes, the cut and the close), then, for every step and every
// kind of host write in a table, lands that host write right after that
// step and checks what the write came to. What every row must show:
//
//   - hosts that write by name, one or several at once, get their text
//     kept, with the written key changed, and the write reports success (a
//     host write is a reason to start again, never to give up); a host
//     write that lands once the writer's text is in writes over the answer,
//     which is the host's to do;
//   - a host that holds a descriptor open for writing across the write
//     gets its text kept, and the writer gives up without writing unless
//     the host opened the file once the writer's text was in;
//   - with root, a host whose open() a fanotify permission event holds up
//     after it found the file, for no time, 1 ms, 100 ms or until the
//     write has returned, gets its text kept, and the writer never waits
//     for it;
//   - nothing is left beside the file.
//
// The steps are seen from inside the writer's calls
// (test/writer_call_interposer.h); the hosts are threads of their own
// (test/scripted_host.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "base/file_util_posix.h"
#include "profile/profile_file.h"
#include "profile/profile_text.h"
#include "profile/test/scripted_host.h"
#include "profile/test/writer_call_interposer.h"
#include "tests/test_support/scratch_dir.h"

namespace {

using profile_test::Hold;
using profile_test::Host;
using profile_test::HostLedger;
using profile_test::HostThread;
using profile_test::kAfterWrite;
using profile_test::kNever;
using profile_test::PermissionHeldHost;
using profile_test::Step;
using profile_test::StepKind;
using profile_test::WriterRecord;
using testing_support::ListTree;
using testing_support::ReadFileOrDie;
using testing_support::ScratchDir;
using testing_support::WriteFileOrDie;

constexpr char kSection[] = "Live";
constexpr char kKey[] = "ProcessId";
constexpr char kValue[] = "4242";

// The host's texts. Each keeps keys the writer must not lose; every file
// the host starts from has the line "Width=800", which a rewrite of the
// same size changes.
constexpr char kHostShorter[] = "[Live]\r\nClick=1\r\n";
constexpr char kHostLonger[] =
    "[Window]\r\nWidth=800\r\nHeight=600\r\n[Live]\r\nClick=1\r\n"
    "Start=1\r\nProcessNew=77\r\n[Host]\r\nTheme=dark\r\n";
constexpr char kHostSavedAgain[] =
    "[Window]\r\nWidth=800\r\nHeight=700\r\n[Live]\r\nClick=1\r\n"
    "ProcessId=5\r\n[Host]\r\nTheme=light\r\n";
// A host text whose ID is longer than the writer's answer, "4242": cut
// after "ProcessId=1234", what the file holds ends in a value of the
// answer's length.
constexpr char kHostSixDigitId[] =
    "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\nProcessId=123456\r\n";
constexpr char kSixDigitIdCut[] = "ProcessId=1234";
// The host's text once it withdrew the request "Click".
constexpr char kWithdrawnText[] =
    "[Window]\r\nWidth=800\r\n[Live]\r\nClick=0\r\nProcessId=12\r\n";

// A kind of host write: how many hosts take part, their parts, each
// landing at or some steps after |step| (or after the write), and whether
// a host writes through a descriptor it held across the write once the
// write has returned.
struct HostAction {
  const char* name;
  size_t hosts;
  std::function<void(const std::vector<Host*>& hosts, size_t step)> land;
  bool writes_after_return = false;
};

// Lands |part| of host |index| after |step|.
void On(const std::vector<Host*>& hosts,
        size_t index,
        size_t step,
        std::function<void(Host*)> part) {
  Host* host = hosts[index];
  profile_test::LandAfterStep(step, index, [host, part] { part(host); });
}

// Every host appends a line of its own at |step|, all at once.
void AllAppend(const std::vector<Host*>& hosts, size_t step) {
  for (size_t i = 0; i < hosts.size(); ++i)
    On(hosts, i, step, [](Host* h) { h->AppendOwnLine(); });
}

const HostAction kHostActions[] = {
    {"SameSizeLaterTick", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step,
          [](Host* host) { host->RewriteInPlace(host->SameSizeRewrite(), false); });
     }},
    {"SameSizeSameTick", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step,
          [](Host* host) { host->RewriteInPlace(host->SameSizeRewrite(), true); });
     }},
    {"Shorter", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step,
          [](Host* host) { host->RewriteInPlace(kHostShorter, false); });
     }},
    {"Longer", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step,
          [](Host* host) { host->RewriteInPlace(host->LongerRewrite(), false); });
     }},
    {"TruncatedThenWrittenNextStep", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step, [](Host* host) { host->OpenHeld(true, kHostLonger); });
       On(h, 0, step + 1, [](Host* host) {
         host->WriteHeld(kHostLonger);
         host->CloseHeld();
       });
     }},
    {"TruncatedThenWrittenThreeStepsLater", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step, [](Host* host) { host->OpenHeld(true, kHostShorter); });
       On(h, 0, step + 3, [](Host* host) {
         host->WriteHeld(kHostShorter);
         host->CloseHeld();
       });
     }},
    {"TruncatedForGood", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step, [](Host* host) {
         host->OpenHeld(true, "");
         host->CloseHeld();
       });
     }},
    {"LineAppended", 1, AllAppend},
    {"TwoHostsAppend", 2, AllAppend},
    {"FourHostsAppend", 4, AllAppend},
    // Two hosts append at this step, and again two steps later.
    {"TwoHostsAppendTwice", 2,
     [](const std::vector<Host*>& h, size_t step) {
       AllAppend(h, step);
       AllAppend(h, step + 2);
     }},
    {"ReplacedByRename", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step, [](Host* host) { host->ReplaceByRename(kHostLonger); });
     }},
    // A host that saves by rename twice: its newest save must stay.
    {"ReplacedByRenameTwice", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step, [](Host* host) { host->ReplaceByRename(kHostLonger); });
       On(h, 0, step + 1,
          [](Host* host) { host->ReplaceByRename(kHostSavedAgain); });
     }},
    // A host that holds its descriptor across the write: truncated now,
    // its whole text written once the write has returned.
    {"HeldTruncatedThenWrittenAfter", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step,
          [](Host* host) { host->OpenHeld(true, host->SameSizeRewrite()); });
       On(h, 0, kAfterWrite, [](Host* host) {
         host->WriteHeld(host->ledger()->newest());
         host->CloseHeld();
       });
     },
     true},
    // Truncated, and the first half of the text written now; the second
    // half once the write has returned.
    {"HeldTruncatedHalfNowHalfAfter", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step, [](Host* host) {
         host->OpenHeld(true, host->SameSizeRewrite());
         const std::string text = host->ledger()->newest();
         host->WriteHeld(text.substr(0, text.size() / 2));
       });
       On(h, 0, kAfterWrite, [](Host* host) {
         const std::string text = host->ledger()->newest();
         host->WriteHeld(text.substr(text.size() / 2));
         host->CloseHeld();
       });
     },
     true},
    // Truncated, and written now up to inside its ID, which then reads as a
    // value of the answer's length; the rest once the write has returned.
    {"HeldTruncatedCutInsideAValue", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step, [](Host* host) {
         const std::string text = kHostSixDigitId;
         host->OpenHeld(true, text);
         host->WriteHeld(text.substr(
             0, text.find(kSixDigitIdCut) + sizeof(kSixDigitIdCut) - 1));
       });
       On(h, 0, kAfterWrite, [](Host* host) {
         const std::string text = kHostSixDigitId;
         host->WriteHeld(text.substr(text.find(kSixDigitIdCut) +
                                     sizeof(kSixDigitIdCut) - 1));
         host->CloseHeld();
       });
     },
     true},
    // Opened without truncating; the text, of the same size, written over
    // it once the write has returned.
    {"HeldOpenThenSameSizeAfter", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step,
          [](Host* host) { host->OpenHeld(false, host->SameSizeRewrite()); });
       On(h, 0, kAfterWrite, [](Host* host) {
         host->WriteHeld(host->ledger()->newest());
         host->CloseHeld();
       });
     },
     true},
    // Opened for writing and kept open past the write, then closed with
    // nothing written.
    {"HeldOpenPastTheWrite", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step, [](Host* host) {
         host->OpenHeld(false, ReadFileOrDie(host->path()));
       });
       On(h, 0, kAfterWrite, [](Host* host) { host->CloseHeld(); });
     },
     true},
};

// The file the host starts from, before the write.
struct Fixture {
  const char* name;
  std::string text;
  // A second name for the file, beside it.
  bool hard_linked = false;
};

void PrintTo(const Fixture& fixture, std::ostream* out) {
  *out << fixture.name;
}

std::string LargeFile() {
  // Past the read window, so that scans take several reads, and the move
  // several pages, with the key near the start.
  std::string text =
      "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\nProcessId=12\r\n"
      "[Data]\r\n";
  for (int i = 0; text.size() < 150 * 1024; ++i)
    text += "Key" + std::to_string(i) + "=" + std::string(40, 'v') + "\r\n";
  return text;
}

constexpr char kKeyPresentText[] =
    "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\nProcessId=12\r\n";
constexpr char kHardLinkName[] = "Tessarin-link.ini";

const Fixture kFixtures[] = {
    // The answer is longer than the value: the rest moves out.
    {"KeyPresent", kKeyPresentText},
    // The edit then reads the first line break and the last byte.
    {"SectionMissing", "[Window]\r\nWidth=800\r\nHeight=600"},
    // A value of the same length as the answer: only its bytes change.
    {"SameLengthValue",
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\n"
     "ProcessId=1234\r\n[Host]\r\nTheme=dark\r\n"},
    // A longer value: the rest moves in, and the file is cut.
    {"LongerValue",
     "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\n"
     "ProcessId=123456\r\n[Host]\r\nTheme=dark\r\n"},
    {"Large", LargeFile()},
    // Both names see the answer.
    {"HardLinked", kKeyPresentText, /*hard_linked=*/true},
};

// What one write with host writes landed after |step| came to.
struct Outcome {
  bool written = false;
  std::string file;
  std::string host_newest;
  std::vector<std::string> appended_lines;
  std::vector<std::string> leftovers;
  WriterRecord record;

  bool wrote() const { return record.first_write_step != kNever; }
  // Whether the first host part landed once the writer's text was in the
  // file, or waited on its lease then.
  bool HostCameAfterTheWrite() const {
    return !record.landed.empty() && wrote() &&
           (record.landed[0] >= record.first_write_step ||
            record.host_waited_for_write);
  }
};

// Lays out |fixture| in |dir| and returns the settings file's path.
std::string LayOut(const ScratchDir& dir, const Fixture& fixture) {
  const std::string path = dir.Join("Tessarin.ini");
  WriteFileOrDie(path, fixture.text);
  if (fixture.hard_linked) {
    EXPECT_EQ(0, link(path.c_str(), dir.Join(kHardLinkName).c_str()));
  }
  return path;
}

void FinishOutcome(const ScratchDir& dir,
                   const std::string& path,
                   Outcome* outcome) {
  outcome->file = ReadFileOrDie(path);
  for (const std::string& name : ListTree(dir.path())) {
    if (name != "Tessarin.ini" && name != kHardLinkName)
      outcome->leftovers.push_back(name);
  }
}

// Writes the answer with |action| landed after |step|; with |request|, as
// the answer to that request.
Outcome WriteWithHostAction(const ScratchDir& dir,
                            const Fixture& fixture,
                            const HostAction* action,
                            size_t step,
                            const profile::ProfileRequest* request = nullptr) {
  const std::string path = LayOut(dir, fixture);
  HostLedger ledger(fixture.text);
  const size_t host_count = action ? action->hosts : 1;
  std::vector<std::unique_ptr<Host>> hosts;
  std::vector<Host*> host_pointers;
  for (size_t i = 0; i < host_count; ++i) {
    hosts.push_back(
        std::make_unique<Host>(path, &ledger, static_cast<int>(i)));
    host_pointers.push_back(hosts.back().get());
  }
  Outcome outcome;
  {
    std::vector<std::unique_ptr<HostThread>> threads;
    std::vector<profile_test::HostRunner*> runners;
    for (size_t i = 0; i < host_count; ++i) {
      threads.push_back(std::make_unique<HostThread>());
      runners.push_back(threads.back().get());
    }
    profile_test::WatchWriter(path, runners);
    if (action)
      action->land(host_pointers, step);
    outcome.written =
        request ? profile::WriteProfileStringAnswering(
                      path, kSection, kKey, kValue, *request,
                      base::MonotonicMilliseconds() + 60000)
                : profile::WriteProfileString(path, kSection, kKey, kValue);
    outcome.record = profile_test::EndWatching();
    for (size_t i = 0; i < host_count; ++i) {
      Host* host = host_pointers[i];
      threads[i]->Submit([host] { host->CloseHeld(); });
      threads[i]->WaitUntilLanded();
    }
  }
  outcome.host_newest = ledger.newest();
  outcome.appended_lines = ledger.appended_lines();
  FinishOutcome(dir, path, &outcome);
  return outcome;
}

std::string WithAnswer(std::string text) {
  EXPECT_TRUE(profile::SetValue(&text, kSection, kKey, kValue));
  return text;
}

// Each kind of step that the writer takes on the file, at least once, so
// that host writes land after every kind.
void ExpectEveryKindOfStep(const std::vector<Step>& steps) {
  const auto count = [&](StepKind kind) {
    return std::count_if(steps.begin(), steps.end(), [&](const Step& step) {
      return step.kind == kind && (kind != StepKind::kRead || step.read_bytes);
    });
  };
  EXPECT_GT(count(StepKind::kOpen), 0) << "no open() was seen";
  EXPECT_GT(count(StepKind::kStatByName), 0)
      << "no status call by name was seen";
  EXPECT_GT(count(StepKind::kStatByFd), 0)
      << "no status call by descriptor was seen";
  EXPECT_GT(count(StepKind::kRead), 0)
      << "no read that returned bytes was seen";
  EXPECT_GT(count(StepKind::kLease), 0) << "no lease call was seen";
  EXPECT_GT(count(StepKind::kWrite), 0) << "no write was seen";
  EXPECT_GT(count(StepKind::kClose), 0) << "no close was seen";
}

// Checks what every outcome must show: the writer reached the file only
// through watched calls and left nothing beside it.
void CheckCalls(const Outcome& outcome) {
  EXPECT_TRUE(outcome.record.unwatched_calls.empty())
      << "the writer reached the file through "
      << outcome.record.unwatched_calls[0]
      << "(), which this program does not step on";
  EXPECT_TRUE(outcome.leftovers.empty())
      << "left beside the file: " << outcome.leftovers[0];
}

// Checks a write that no host disturbed, and returns its step count.
size_t UndisturbedStepCount(const Fixture& fixture,
                            const profile::ProfileRequest* request = nullptr) {
  ScratchDir dir;
  const Outcome undisturbed =
      WriteWithHostAction(dir, fixture, nullptr, 0, request);
  CheckCalls(undisturbed);
  EXPECT_TRUE(undisturbed.written);
  EXPECT_EQ(WithAnswer(fixture.text), undisturbed.file);
  ExpectEveryKindOfStep(undisturbed.record.steps);
  if (fixture.hard_linked) {
    EXPECT_EQ(undisturbed.file, ReadFileOrDie(dir.Join(kHardLinkName)));
  }
  return undisturbed.record.steps.size();
}

std::string Describe(const Outcome& outcome) {
  return std::string("the write ") +
         (outcome.written ? "reported success" : "failed") + " (" +
         (outcome.wrote() ? "wrote the file" : "wrote nothing") +
         ").\nhost wrote:\n" + outcome.host_newest + "\nfile holds:\n" +
         outcome.file;
}

// The file with each of |lines| taken out once; false when one of them is
// not there exactly once.
bool WithoutLines(std::string file,
                  const std::vector<std::string>& lines,
                  std::string* rest) {
  for (const std::string& line : lines) {
    const size_t at = file.find(line);
    if (at == std::string::npos ||
        file.find(line, at + line.size()) != std::string::npos) {
      return false;
    }
    file.erase(at, line.size());
  }
  *rest = file;
  return true;
}

class HostActionTest : public testing::TestWithParam<Fixture> {};

TEST_P(HostActionTest, EveryHostWriteAtEveryStepIsKept) {
  const Fixture& fixture = GetParam();
  const size_t step_count = UndisturbedStepCount(fixture);
  ASSERT_FALSE(HasFailure());

  int explored = 0, answer_written_over = 0, given_up = 0;
  for (const HostAction& action : kHostActions) {
    // Lines appended to a file without a last line break join its last
    // line: the host's own doing, with nothing of the writer's to check.
    const bool appends =
        std::string(action.name).find("Append") != std::string::npos;
    if (appends && fixture.text.back() != '\n')
      continue;
    printf("%s/%s: %zu steps\n", fixture.name, action.name, step_count);
    for (size_t step = 0; step < step_count; ++step) {
      SCOPED_TRACE(testing::Message() << action.name << " after step " << step
                                      << " of " << step_count);
      ScratchDir dir;
      const Outcome outcome = WriteWithHostAction(dir, fixture, &action, step);
      ++explored;
      CheckCalls(outcome);
      ASSERT_FALSE(outcome.record.landed.empty())
          << "the host write never landed";
      const bool came_after = outcome.HostCameAfterTheWrite();
      if (action.writes_after_return && !came_after) {
        // The host had the file open for writing before the writer's text
        // was in it: the writer must give up, whatever it read, with the
        // file as the host leaves it.
        EXPECT_FALSE(outcome.written) << Describe(outcome);
        EXPECT_FALSE(outcome.wrote()) << Describe(outcome);
        EXPECT_EQ(outcome.host_newest, outcome.file) << Describe(outcome);
        ++given_up;
        continue;
      }
      // A host write by name is a reason to start again, never to give
      // up.
      EXPECT_TRUE(outcome.written) << Describe(outcome);
      if (appends) {
        // Every host's line is in the file once, around the answer.
        std::string rest;
        EXPECT_TRUE(WithoutLines(outcome.file, outcome.appended_lines, &rest))
            << "a host's line was lost: " << Describe(outcome);
        EXPECT_EQ(WithAnswer(fixture.text), rest) << Describe(outcome);
        continue;
      }
      // The file holds the host's text with the answer, or, where the host
      // wrote after the writer's text was in, the host's own.
      if (outcome.file == WithAnswer(outcome.host_newest))
        continue;
      if (came_after && outcome.file == outcome.host_newest) {
        ++answer_written_over;
        continue;
      }
      ADD_FAILURE() << "the host's text was lost or changed: "
                    << Describe(outcome);
    }
  }
  printf(
      "%s: %d host writes explored, %s; %d kept the host's text without the "
      "answer; %d times the writer gave up to a host that had the file "
      "open\n",
      fixture.name, explored,
      HasFailure() ? "SOME LOST OR CHANGED" : "none lost", answer_written_over,
      given_up);
}

INSTANTIATE_TEST_SUITE_P(Files,
                         HostActionTest,
                         testing::ValuesIn(kFixtures),
                         [](const testing::TestParamInfo<Fixture>& info) {
                           return std::string(info.param.name);
                         });

// The host withdraws the request the write answers, "Click" raised, by
// each way of writing: a write that starts again afterwards finds it gone
// and writes nothing.
const HostAction kWithdrawals[] = {
    {"LoweredInPlace", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step,
          [](Host* host) { host->RewriteInPlace(kWithdrawnText, false); });
     }},
    {"LoweredByRename", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step,
          [](Host* host) { host->ReplaceByRename(kWithdrawnText); });
     }},
    // Emptied while the host rewrites the file through its descriptor,
    // which it writes once the write has returned.
    {"EmptiedWhileRewritten", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step, [](Host* host) { host->OpenHeld(true, kWithdrawnText); });
       On(h, 0, kAfterWrite, [](Host* host) {
         host->WriteHeld(kWithdrawnText);
         host->CloseHeld();
       });
     },
     true},
    {"EmptiedForGood", 1,
     [](const std::vector<Host*>& h, size_t step) {
       On(h, 0, step, [](Host* host) {
         host->OpenHeld(true, "");
         host->CloseHeld();
       });
     }},
};

TEST(WithdrawnRequestTest, AWriteThatStartsAgainAnswersOnlyAStandingRequest) {
  const Fixture raised = {"Raised", kKeyPresentText};
  const profile::ProfileRequest request = {"Click", "1", 30};
  const size_t step_count = UndisturbedStepCount(raised, &request);
  ASSERT_FALSE(HasFailure());
  int answered_before_withdrawal = 0, renamed_over_the_answer = 0;
  for (const HostAction& action : kWithdrawals) {
    for (size_t step = 0; step < step_count; ++step) {
      SCOPED_TRACE(testing::Message() << action.name << " after step " << step
                                      << " of " << step_count);
      ScratchDir dir;
      const Outcome outcome =
          WriteWithHostAction(dir, raised, &action, step, &request);
      CheckCalls(outcome);
      // Whatever the write did, the host's text is what the file holds.
      EXPECT_EQ(outcome.host_newest, outcome.file);
      // The answer is reported only when it went in before the host
      // withdrew the request; and always then, but for a host that renamed
      // its file over the name after the answer went into the file before:
      // the answer is then in no file the name leads to, and the write
      // reports that.
      const bool came_after = outcome.HostCameAfterTheWrite();
      if (!came_after || std::string(action.name) != "LoweredByRename") {
        EXPECT_EQ(came_after, outcome.written) << Describe(outcome);
      } else if (!outcome.written) {
        ++renamed_over_the_answer;
      }
      if (outcome.written)
        ++answered_before_withdrawal;
    }
  }
  printf(
      "%zu steps, %d writes done before the host withdrew the request, %d "
      "answers renamed over before the write returned\n",
      step_count, answered_before_withdrawal, renamed_over_the_answer);
}

// The hand-off's two writes: the ID, then the flag lowered over it. A host
// that saves its whole text from memory in between, with the flag raised
// and an ID of before, keeps its request: the flag is lowered only over
// the ID this process stored.
TEST(AnswerThenLowerTest, FlagIsLoweredOnlyOverTheStoredId) {
  const std::string raised = kKeyPresentText;
  struct Case {
    const char* name;
    bool host_saves_between;
    const char* expected;
  };
  const Case cases[] = {
      {"Undisturbed", false,
       "[Window]\r\nWidth=800\r\n[Live]\r\nClick=0\r\nProcessId=4242\r\n"},
      {"HostSavesItsTextBetween", true, kKeyPresentText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.Join("Tessarin.ini");
    WriteFileOrDie(path, raised);
    const long long deadline = base::MonotonicMilliseconds() + 60000;
    const profile::ProfileRequest request = {"Click", "1", 30};
    ASSERT_TRUE(profile::WriteProfileStringAnswering(
        path, kSection, kKey, kValue, request, deadline));
    if (c.host_saves_between)
      WriteFileOrDie(path, raised);
    profile::ProfileRequest lowering = request;
    lowering.stored_key = kKey;
    lowering.stored_value = kValue;
    EXPECT_EQ(!c.host_saves_between,
              profile::WriteProfileStringAnswering(path, kSection, "Click", "0",
                                                   lowering, deadline));
    EXPECT_EQ(c.expected, ReadFileOrDie(path));
  }
}

// A host that holds its file open for writing keeps every write out. The
// writer tries again, pausing longer each time, and ends at its deadline,
// its pauses never running past it, or after kWriteAttempts; the first
// attempt is always made. Two writes that share a deadline, as the two
// pairs of one start do, cost it once: the second makes one attempt.
// Checked by what the writer does, on the clock its pauses move, so that
// a busy machine only moves the pauses, never the verdict.
TEST(HeldFileBoundTest, AttemptsEndAtTheDeadline) {
  // What ends the attempts.
  enum class End { kFirstAttempt, kDeadline, kAttempts };
  struct Row {
    const char* name;
    long long deadline_in_milliseconds;
    End end;
  };
  const Row rows[] = {
      {"DeadlinePassed", -1, End::kFirstAttempt},
      {"HandoffBudget", profile::kWriteWaitMilliseconds, End::kDeadline},
      {"FarDeadline", 3600 * 1000, End::kAttempts},
  };
  const profile::ProfileRequest request = {"Click", "1", 30};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    const std::string path = dir.Join("Tessarin.ini");
    WriteFileOrDie(path, kKeyPresentText);
    const int held = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    HostThread host;
    const long long deadline =
        base::MonotonicMilliseconds() + row.deadline_in_milliseconds;
    profile_test::WatchWriter(path, {&host});
    const bool first = profile::WriteProfileStringAnswering(
        path, kSection, kKey, kValue, request, deadline);
    const WriterRecord first_record = profile_test::EndWatching();
    // The writer's clock, which its pauses moved on.
    const long long first_ended = base::MonotonicMicroseconds();
    profile_test::WatchWriter(path, {&host});
    const bool second = profile::WriteProfileStringAnswering(
        path, kSection, "ProcessNew", kValue, request, deadline);
    const WriterRecord second_record = profile_test::EndWatching();
    close(held);

    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(kKeyPresentText, ReadFileOrDie(path));
    const auto opens = [](const WriterRecord& record) {
      return static_cast<int>(std::count_if(
          record.steps.begin(), record.steps.end(),
          [](const Step& step) { return step.kind == StepKind::kOpen; }));
    };
    // A pause between each two attempts, none after the last.
    EXPECT_EQ(opens(first_record), first_record.pauses + 1);
    switch (row.end) {
      case End::kFirstAttempt:
        EXPECT_EQ(1, opens(first_record));
        break;
      case End::kDeadline:
        EXPECT_LT(opens(first_record), profile::kWriteAttempts);
        EXPECT_GE(first_ended, deadline * 1000)
            << "the attempts ended before the deadline";
        EXPECT_LE(first_record.paused_microseconds,
                  row.deadline_in_milliseconds * 1000)
            << "the pauses ran past the deadline";
        break;
      case End::kAttempts:
        EXPECT_EQ(profile::kWriteAttempts, opens(first_record));
        break;
    }
    if (row.end != End::kAttempts) {
      EXPECT_EQ(1, opens(second_record)) << "the second write waited again";
      EXPECT_EQ(0, second_record.pauses);
    }
  }
}

// Writes the answer with a host whose open() a permission event holds,
// started after |step|.
Outcome WriteWithHeldHost(const ScratchDir& dir,
                          const Fixture& fixture,
                          Hold hold,
                          size_t step,
                          bool* writer_waited) {
  const std::string path = LayOut(dir, fixture);
  PermissionHeldHost host(path, hold, kHostLonger);
  Outcome outcome;
  {
    HostThread host_thread;
    profile_test::WatchWriter(path, {&host_thread});
    profile_test::LandAfterStep(step, 0, [&host] { host.Start(); });
    outcome.written = profile::WriteProfileString(path, kSection, kKey, kValue);
    host.WriteReturned();
    outcome.record = profile_test::EndWatching();
  }
  host.Finish();
  *writer_waited = host.writer_waited();
  outcome.host_newest = host.text();
  FinishOutcome(dir, path, &outcome);
  return outcome;
}

struct HeldHostRow {
  Fixture fixture;
  Hold hold;
};

void PrintTo(const HeldHostRow& row, std::ostream* out) {
  *out << row.fixture.name << "/" << HoldName(row.hold);
}

class PermissionHeldHostTest : public testing::TestWithParam<HeldHostRow> {};

// However long the host's open() is held between finding the file and
// breaking the lease, its whole text ends up in the file: the writer never
// writes while a writer of the file is counted, and never waits for it
// either.
TEST_P(PermissionHeldHostTest, HostHeldInOpenAtEveryStepKeepsItsText) {
  std::string why;
  if (!PermissionHeldHost::Available(&why))
    GTEST_SKIP() << "could not run here: " << why;
  const HeldHostRow& row = GetParam();
  const size_t step_count = UndisturbedStepCount(row.fixture);
  ASSERT_FALSE(HasFailure());
  int given_up = 0, answered = 0, written_over = 0;
  for (size_t step = 0; step < step_count; ++step) {
    SCOPED_TRACE(testing::Message()
                 << "held after step " << step << " of " << step_count);
    ScratchDir dir;
    bool writer_waited = false;
    const Outcome outcome =
        WriteWithHeldHost(dir, row.fixture, row.hold, step, &writer_waited);
    CheckCalls(outcome);
    EXPECT_FALSE(writer_waited)
        << "the write did not return while the host's open() was held";
    if (!outcome.written) {
      EXPECT_EQ(outcome.host_newest, outcome.file) << Describe(outcome);
      ++given_up;
    } else if (outcome.file == WithAnswer(outcome.host_newest)) {
      ++answered;
    } else {
      EXPECT_EQ(outcome.host_newest, outcome.file) << Describe(outcome);
      ++written_over;
    }
    // Held until the write returned, a host whose open() found the file
    // before the writer's text was in keeps the writer from storing
    // anything.
    if (row.hold == Hold::kUntilReturn && !outcome.HostCameAfterTheWrite()) {
      EXPECT_FALSE(outcome.written) << Describe(outcome);
      EXPECT_FALSE(outcome.wrote()) << Describe(outcome);
    }
  }
  printf(
      "%s/%s: %zu steps, %s; gave up %d, answered %d, host wrote over "
      "the answer %d\n",
      row.fixture.name, HoldName(row.hold), step_count,
      HasFailure() ? "SOME LOST OR CHANGED" : "none lost", given_up, answered,
      written_over);
}

std::vector<HeldHostRow> HeldHostRows() {
  std::vector<HeldHostRow> rows;
  for (const Fixture& fixture : kFixtures) {
    const std::string name = fixture.name;
    if (name != "KeyPresent" && name != "Large" && name != "HardLinked")
      continue;
    for (Hold hold : {Hold::kNoTime, Hold::kOneMillisecond,
                      Hold::kHundredMilliseconds, Hold::kUntilReturn}) {
      rows.push_back({fixture, hold});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Files,
                         PermissionHeldHostTest,
                         testing::ValuesIn(HeldHostRows()),
                         [](const testing::TestParamInfo<HeldHostRow>& info) {
                           return std::string(info.param.fixture.name) + "_" +
                                  HoldName(info.param.hold);
                         });

}  // namespace
