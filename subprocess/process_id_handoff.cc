#include "subprocess/process_id_handoff.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "subprocess/settings_access.h"

namespace {

constexpr char kRequestRaised[] = "1";
constexpr char kRequestAnswered[] = "0";

// Values are read through a buffer of this many bytes, terminator included,
// so a longer stored value is compared on its first 29 bytes only.
constexpr size_t kValueBufferSize = 30;

// How long the whole hand-off may hold CEF dispatch up, whatever the host
// and the siblings do: a sub-process waits for a sibling's lock for this
// long less what its four reads and its writes may wait, then answers
// without the lock.
constexpr int kHandoffMilliseconds = 2000;
constexpr int kReadsPerHandoff = 4;

int LockWaitMilliseconds() {
  return kHandoffMilliseconds - kSettingsWriteWaitMilliseconds -
         kReadsPerHandoff * kSettingsReadWaitMilliseconds;
}

using Clock = std::chrono::steady_clock;

Clock::time_point WriteDeadlineFromNow() {
  return Clock::now() +
         std::chrono::milliseconds(kSettingsWriteWaitMilliseconds);
}

bool IsRequestRaised(const PathString& settings_path, const char* flag_key) {
  return ReadSettingValue(settings_path, kLiveSection, flag_key,
                          kValueBufferSize) == kRequestRaised;
}

// Answers one pair, with every write ending at |write_deadline|.
void AnswerPair(const PathString& settings_path,
                const char* flag_key,
                const char* id_key,
                Clock::time_point write_deadline) {
  if (settings_path.empty() || !IsRequestRaised(settings_path, flag_key))
    return;

  char process_id[16];
  std::snprintf(process_id, sizeof(process_id), "%d", CurrentProcessId());

  // Both writes answer the flag as raised: a host that lowered it, or
  // rewrote its file without it, while they were under way gets nothing.
  const SettingRequest request = {flag_key, kRequestRaised, kValueBufferSize};
  // The ID goes in first so that a host that sees the flag lowered finds the
  // answer already stored. If it could not be stored, the flag stays raised:
  // lowering it would hand the host whatever ID an earlier answer left.
  if (!WriteSettingAnswer(settings_path, kLiveSection, id_key, process_id,
                          request, write_deadline)) {
    return;
  }
  // The flag is lowered only over the ID just stored: a host that saved
  // its whole text meanwhile, with the flag raised and an ID of before,
  // keeps its request. A failed write here leaves the flag raised, and the
  // next sub-process answers it again with its own ID.
  SettingRequest answered = request;
  answered.answer_key = id_key;
  answered.answer = process_id;
  (void)WriteSettingAnswer(settings_path, kLiveSection, flag_key,
                           kRequestAnswered, answered, write_deadline);
}

// Appends the ASCII |name| to |path|, whatever its character type.
void AppendAsciiName(const char* name, PathString* path) {
  path->append(name, name + std::strlen(name));
}

}  // namespace

PathString SettingsPathForExecutable(const PathString& executable_path,
                                     PathChar separator) {
  const PathString::size_type last_separator = executable_path.rfind(separator);
  PathString path = last_separator == PathString::npos
                        ? PathString()
                        : executable_path.substr(0, last_separator + 1);
  AppendAsciiName(kSettingsFolderName, &path);
  path += separator;
  AppendAsciiName(kSettingsFileName, &path);
  return path;
}

PathString SettingsFilePath() {
  // A path that could not be read in full would name some other folder, so
  // the hand-off must not touch any file at all.
  const PathString executable_path = ExecutablePath();
  if (executable_path.empty())
    return PathString();
  return SettingsPathForExecutable(executable_path, kPathSeparator);
}

void AnswerProcessIdRequest(const PathString& settings_path,
                            const char* flag_key,
                            const char* id_key) {
  AnswerPair(settings_path, flag_key, id_key, WriteDeadlineFromNow());
}

void AnswerProcessIdRequests(const PathString& settings_path) {
  // Most starts find no request and need no lock. A raised flag is read
  // again under the lock: sibling sub-processes start together, and only
  // the first of them to get the lock still sees it raised. Held over both
  // pairs, the lock lets that one answer every raised flag. Without the
  // lock the pairs are answered anyway.
  if (settings_path.empty() ||
      (!IsRequestRaised(settings_path, kClickFlagKey) &&
       !IsRequestRaised(settings_path, kStartFlagKey))) {
    return;
  }
  const SettingsLock lock =
      LockSettingsFile(settings_path, LockWaitMilliseconds());
  // One deadline for the writes of both pairs: a host that holds its file
  // costs a start kSettingsWriteWaitMilliseconds at most.
  const Clock::time_point write_deadline = WriteDeadlineFromNow();
  AnswerPair(settings_path, kClickFlagKey, kClickAnswerKey, write_deadline);
  AnswerPair(settings_path, kStartFlagKey, kStartAnswerKey, write_deadline);
}
