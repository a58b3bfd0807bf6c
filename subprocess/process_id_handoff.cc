#include "subprocess/process_id_handoff.h"

#include <algorithm>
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

using Clock = std::chrono::steady_clock;

// How long the whole hand-off may hold CEF dispatch up, whatever the host
// and the siblings do. Its reads wait for a sibling in the middle of a
// write, and it waits for a sibling's lock, until this long less what its
// writes may wait for a host that holds the file; then it answers without
// the lock.
constexpr std::chrono::milliseconds kHandoffTime(2000);

std::chrono::milliseconds WriteWait() {
  return std::chrono::milliseconds(kSettingsWriteWaitMilliseconds);
}

// When the hand-off's writes must end, given when its waits for siblings
// must: the writes' own wait, and never past the whole hand-off's time.
Clock::time_point WriteDeadline(Clock::time_point siblings_deadline) {
  return std::min(Clock::now() + WriteWait(), siblings_deadline + WriteWait());
}

bool IsRequestRaised(const PathString& settings_path,
                     const char* flag_key,
                     Clock::time_point deadline) {
  return ReadSettingValue(settings_path, kLiveSection, flag_key,
                          kValueBufferSize, deadline) == kRequestRaised;
}

// Answers one pair, with its read and every write ending at
// |write_deadline|.
void AnswerPair(const PathString& settings_path,
                const char* flag_key,
                const char* id_key,
                Clock::time_point write_deadline) {
  if (settings_path.empty() ||
      !IsRequestRaised(settings_path, flag_key, write_deadline)) {
    return;
  }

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
  const Clock::time_point now = Clock::now();
  AnswerPair(settings_path, flag_key, id_key, WriteDeadline(now));
}

void AnswerProcessIdRequests(const PathString& settings_path) {
  // Most starts find no request and need no lock. A raised flag is read
  // again under the lock: sibling sub-processes start together, and only
  // the first of them to get the lock still sees it raised. Held over both
  // pairs, the lock lets that one answer every raised flag. Without the
  // lock the pairs are answered anyway.
  const Clock::time_point siblings_deadline =
      Clock::now() + kHandoffTime - WriteWait();
  if (settings_path.empty() ||
      (!IsRequestRaised(settings_path, kClickFlagKey, siblings_deadline) &&
       !IsRequestRaised(settings_path, kStartFlagKey, siblings_deadline))) {
    return;
  }
  const auto lock_wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      siblings_deadline - Clock::now());
  const SettingsLock lock = LockSettingsFile(
      settings_path, static_cast<int>(std::max<long long>(
                         0, static_cast<long long>(lock_wait.count()))));
  // One deadline for the writes of both pairs: a host that holds its file
  // costs a start kSettingsWriteWaitMilliseconds at most.
  const Clock::time_point write_deadline = WriteDeadline(siblings_deadline);
  AnswerPair(settings_path, kClickFlagKey, kClickAnswerKey, write_deadline);
  AnswerPair(settings_path, kStartFlagKey, kStartAnswerKey, write_deadline);
}
