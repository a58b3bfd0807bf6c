// Test support: scripted hosts of a settings file, for the writer tests of
// the profile library. Each host is a thread of its own, as a host is a
// process of its own: an open() of its waits while the writer holds a lease
// on the file. A host write counts as landed when it has finished, when it
// waits in open() on the writer's lease, or when a permission event holds
// its open() (PermissionHeldHost).
//
// Hosts write through the real C library calls (MarkHostThread() in
// writer_call_interposer.h), and give each write a time of a later tick
// than any before it, or keep the times the file showed before, as a write
// within the same tick would.

#ifndef PROFILE_TEST_SCRIPTED_HOST_H_
#define PROFILE_TEST_SCRIPTED_HOST_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "profile/test/writer_call_interposer.h"

namespace profile_test {

// One host's thread: runs the parts of host writes in order.
class HostThread : public HostRunner {
 public:
  HostThread();
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;
  ~HostThread() override;

  void Submit(HostPart part) override;
  void WaitUntilLanded() override;

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<HostPart> parts_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// What the hosts of one file meant it to hold: the text the last of their
// writes left (for a write in parts, once all are done), and every line
// they appended, each of which must be in the file in the end.
class HostLedger {
 public:
  explicit HostLedger(std::string text) : newest_(std::move(text)) {}

  std::string newest() const;
  void set_newest(const std::string& text);
  void AddAppendedLine(const std::string& line);
  std::vector<std::string> appended_lines() const;

 private:
  mutable std::mutex mutex_;
  std::string newest_;
  std::vector<std::string> appended_;
};

// One host's ways of writing the file at |path|. Called on its own
// HostThread; every host of a file shares one ledger.
class Host {
 public:
  Host(const std::string& path, HostLedger* ledger, int id)
      : path_(path), ledger_(ledger), id_(id) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() { CloseHeld(); }

  const std::string& path() const { return path_; }
  HostLedger* ledger() const { return ledger_; }

  // The file's text with "Width=800" changed to "Width=900": the same
  // size, other content.
  std::string SameSizeRewrite() const;
  // The file's text with a section put before it: longer, and every offset
  // moved.
  std::string LongerRewrite() const;

  // Writes |text| over the file through a new descriptor, cut to its
  // length; with |same_tick|, status calls keep showing the times before.
  void RewriteInPlace(const std::string& text, bool same_tick);
  // Opens the file for writing and holds the descriptor, as std::ofstream
  // or fopen(path, "w") do until they flush; with |truncate|, the file is
  // empty until WriteHeld() writes through it. |text| is what the host
  // means to write.
  void OpenHeld(bool truncate, const std::string& text);
  // Writes |part| of its text at the held descriptor's position.
  void WriteHeld(const std::string& part);
  void CloseHeld();
  // Appends a line of its own, unique to this host and call, by name.
  void AppendOwnLine();
  // Saves |text| through a file of its own renamed over the name.
  void ReplaceByRename(const std::string& text);

 private:
  void MoveToLaterTick(int fd, bool same_tick);

  const std::string path_;
  HostLedger* const ledger_;
  const int id_;
  int held_fd_ = -1;
  int appended_ = 0;
};

// How long a permission event holds the host's open() up.
enum class Hold {
  kNoTime,
  kOneMillisecond,
  kHundredMilliseconds,
  kUntilReturn,
};

const char* HoldName(Hold hold);

// A host whose open() of the settings file for writing a fanotify
// permission event holds up after its path walk found the file, as a slow
// permission hook, a security module or a preempted thread would. The host
// truncates the file and writes its whole text once let go. Every other
// open() of the file, the writer's, is let through at once.
class PermissionHeldHost {
 public:
  // How long the writer may take, at most, before a host held until the
  // write returns is let go anyway, and the writer is found to have waited
  // for it.
  static constexpr auto kWriterWaitedLimit = std::chrono::seconds(30);

  // Returns false, with |why|, where this process may not use permission
  // events (they need CAP_SYS_ADMIN).
  static bool Available(std::string* why);

  PermissionHeldHost(const std::string& path, Hold hold, std::string text);
  PermissionHeldHost(const PermissionHeldHost&) = delete;
  PermissionHeldHost& operator=(const PermissionHeldHost&) = delete;
  ~PermissionHeldHost();

  // Marks the file the name leads to now, starts the host's open() and
  // returns once a permission event holds it.
  void Start();
  // The write returned: a host held until then is let go, and its write
  // finishes.
  void WriteReturned();
  void Finish();

  bool writer_waited() const { return writer_waited_; }
  const std::string& text() const { return text_; }

 private:
  void Open();
  void Allow(int event_fd);
  bool MayLetGo(std::chrono::steady_clock::time_point held_at);
  void Listen();

  const std::string path_;
  const Hold hold_;
  const std::string text_;
  int fanotify_ = -1;
  std::thread listener_;
  std::thread host_;
  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t host_tid_ = 0;
  bool held_ = false;
  bool host_done_ = false;
  bool write_returned_ = false;
  bool stopping_ = false;
  std::atomic<bool> writer_waited_{false};
};

}  // namespace profile_test

#endif  // PROFILE_TEST_SCRIPTED_HOST_H_
