/*
 * Plays the other writers of a settings file for the writer's tests, on threads of their own. A
 * test hands parts to HostThread, which runs them in order while the writer's thread waits until
 * they finish or block on its lease; the parts call Host, which changes the file and enters the
 * result in the shared HostLedger. PermissionHeldHost stands apart: one thread opens the file, and
 * a second answers fanotify events and so decides when that open() goes on. Its Start() comes
 * first, then WriteReturned() or Finish().
 */
#include "profile/test/scripted_host.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "tests/test_support/scratch_dir.h"

namespace profile_test {

namespace {

using testing_support::ReadFileOrDie;
using testing_support::WriteFileOrDie;

// Both lines are 9 characters long, so swapping them moves no offset.
constexpr char kSameSizeLine[] = "Width=800";
constexpr char kSameSizeChangedLine[] = "Width=900";

// Host writes are given times seconds apart from anything the file showed
// before, and from each other.
std::atomic<long> g_ticks{0};

}  // namespace

HostThread::HostThread() : thread_([this] { Run(); }) {}

// Parts still queued are run before the join returns, since Run() leaves only on an empty queue. A
// part that stays blocked blocks the destructor too.
HostThread::~HostThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HostThread::Submit(HostPart part) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    parts_.push_back(std::move(part));
  }
  wake_.notify_all();
}

// A host that starts to wait on a lease signals nothing, so the loop looks again after 50
// microseconds at most. The deadline needs the real clock: on the watched thread the
// clock_gettime() override stands still.
void HostThread::WaitUntilLanded() {
  const ScopedRealClock real_clock;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::unique_lock<std::mutex> lock(mutex_);
  // Run() takes a part off the queue before running it, so an empty queue alone does not mean the
  // part has finished.
  while (!parts_.empty() || running_) {
    lock.unlock();
    if (HostWaitsOnWritersLease())
      return;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "a host write neither finished nor waited on a lease";
      return;
    }
    lock.lock();
    done_.wait_for(lock, std::chrono::microseconds(50));
  }
}

void HostThread::Run() {
  MarkHostThread();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !parts_.empty(); });
    if (parts_.empty())
      return;
    HostPart part = std::move(parts_.front());
    parts_.pop_front();
    running_ = true;
    // The part runs unlocked: it may block in open() until the writer drops its lease, and
    // WaitUntilLanded() needs the mutex meanwhile.
    lock.unlock();
    part();
    lock.lock();
    running_ = false;
    done_.notify_all();
  }
}

std::string HostLedger::newest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return newest_;
}

void HostLedger::set_newest(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  newest_ = text;
}

void HostLedger::AddAppendedLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  appended_.push_back(line);
}

std::vector<std::string> HostLedger::appended_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return appended_;
}

std::string Host::SameSizeRewrite() const {
  std::string text = ReadFileOrDie(path_);
  const size_t at = text.find(kSameSizeLine);
  EXPECT_NE(std::string::npos, at);
  if (at != std::string::npos)
    text.replace(at, sizeof(kSameSizeLine) - 1, kSameSizeChangedLine);
  return text;
}

std::string Host::LongerRewrite() const {
  return "[Host]\r\nTheme=dark\r\n" + ReadFileOrDie(path_);
}

// The old times are recorded before the first byte changes, so that no status call shows new ones
// in between. Without O_TRUNC the old text is not dropped first: 80 bytes over a file of 100 are
// written, then the last 20 are cut off.
void Host::RewriteInPlace(const std::string& text, bool same_tick) {
  if (same_tick) {
    struct stat info;
    ASSERT_EQ(0, stat(path_.c_str(), &info));
    KeepTimesOf(info.st_dev, info.st_ino, info);
  }
  const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat before;
  ASSERT_EQ(0, fstat(fd, &before));
  ASSERT_EQ(static_cast<ssize_t>(text.size()),
            pwrite(fd, text.data(), text.size(), 0));
  if (static_cast<size_t>(before.st_size) > text.size()) {
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(text.size())));
  }
  MoveToLaterTick(fd, same_tick);
  close(fd);
  ledger_->set_newest(text);
}

// The ledger takes the whole text at once, though its bytes arrive with later WriteHeld() calls,
// so compare the two only after those.
void Host::OpenHeld(bool truncate, const std::string& text) {
  held_fd_ =
      open(path_.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
  ASSERT_GE(held_fd_, 0);
  if (truncate)
    MoveToLaterTick(held_fd_, false);
  ledger_->set_newest(text);
}

void Host::WriteHeld(const std::string& part) {
  ASSERT_GE(held_fd_, 0);
  ASSERT_EQ(static_cast<ssize_t>(part.size()),
            write(held_fd_, part.data(), part.size()));
  MoveToLaterTick(held_fd_, false);
}

void Host::CloseHeld() {
  if (held_fd_ >= 0)
    close(held_fd_);
  held_fd_ = -1;
}

// Host 2 writes "Host2Line1=kept" first and "Host2Line2=kept" next. O_APPEND places the line at
// the end the file has at the moment of the write, whatever others added since the open.
void Host::AppendOwnLine() {
  const std::string line = "Host" + std::to_string(id_) + "Line" +
                           std::to_string(++appended_) + "=kept\r\n";
  const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(line.size()),
            write(fd, line.data(), line.size()));
  MoveToLaterTick(fd, false);
  close(fd);
  ledger_->AddAppendedLine(line);
  // What the host appended to is what the file held then.
  ledger_->set_newest(ReadFileOrDie(path_));
}

// The name then leads to a new inode, while descriptors opened earlier stay on the old file. The
// id in the staged name keeps two hosts from sharing one.
void Host::ReplaceByRename(const std::string& text) {
  const std::string staged = path_ + ".host" + std::to_string(id_);
  WriteFileOrDie(staged, text);
  ASSERT_EQ(0, rename(staged.c_str(), path_.c_str()));
  ledger_->set_newest(text);
}

void Host::MoveToLaterTick(int fd, bool same_tick) {
  if (same_tick)
    return;
  // The counter is atomic and shared by all hosts, so two writes do not get the same time: the
  // first gets 4000000001 seconds, the second 4000000002.
  const long tick = ++g_ticks;
  const struct timespec times[2] = {{4000000000 + tick, 0},
                                    {4000000000 + tick, 0}};
  ASSERT_EQ(0, futimens(fd, times));
}

const char* HoldName(Hold hold) {
  switch (hold) {
    case Hold::kNoTime:
      return "NoTime";
    case Hold::kOneMillisecond:
      return "OneMillisecond";
    case Hold::kHundredMilliseconds:
      return "HundredMilliseconds";
    case Hold::kUntilReturn:
      return "UntilTheWriteReturns";
  }
  return "?";
}

bool PermissionHeldHost::Available(std::string* why) {
  const int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) {
    *why = std::string("fanotify_init(FAN_CLASS_CONTENT): ") +
           strerror(errno) + "; permission events need root";
    return false;
  }
  close(fd);
  return true;
}

PermissionHeldHost::PermissionHeldHost(const std::string& path,
                                       Hold hold,
                                       std::string text)
    : path_(path), hold_(hold), text_(std::move(text)) {}

PermissionHeldHost::~PermissionHeldHost() {
  Finish();
}

// The mark is set before the host thread starts, or its open() could slip by without an event.
// FAN_REPORT_TID puts a thread id in event->pid, which Listen() compares with host_tid_.
void PermissionHeldHost::Start() {
  fanotify_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID,
                            O_RDONLY | O_LARGEFILE);
  ASSERT_GE(fanotify_, 0) << strerror(errno);
  ASSERT_EQ(0, fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD,
                             path_.c_str()))
      << strerror(errno);
  listener_ = std::thread([this] { Listen(); });
  host_ = std::thread([this] { Open(); });
  std::unique_lock<std::mutex> lock(mutex_);
  // host_done_ also ends the wait: an open() that went through unheld fails the test at once
  // instead of after 30 seconds.
  changed_.wait_for(lock, std::chrono::seconds(30),
                    [this] { return held_ || host_done_; });
  EXPECT_TRUE(held_) << "no permission event held the host's open()";
}

void PermissionHeldHost::WriteReturned() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    write_returned_ = true;
  }
  changed_.notify_all();
}

// The order matters: the listener must outlive the host's open(), which returns only once Listen()
// answers it, and the group is closed when nobody polls it any more. A second call, as from the
// destructor, finds nothing to join or close.
void PermissionHeldHost::Finish() {
  WriteReturned();
  if (host_.joinable())
    host_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  if (listener_.joinable())
    listener_.join();
  if (fanotify_ >= 0)
    close(fanotify_);
  fanotify_ = -1;
}

void PermissionHeldHost::Open() {
  MarkHostThread();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    host_tid_ = static_cast<pid_t>(syscall(SYS_gettid));
  }
  const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  EXPECT_GE(fd, 0) << strerror(errno);
  if (fd >= 0) {
    EXPECT_EQ(static_cast<ssize_t>(text_.size()),
              write(fd, text_.data(), text_.size()));
    close(fd);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    host_done_ = true;
  }
  changed_.notify_all();
}

void PermissionHeldHost::Allow(int event_fd) {
  const struct fanotify_response response = {event_fd, FAN_ALLOW};
  EXPECT_EQ(static_cast<ssize_t>(sizeof(response)),
            ::write(fanotify_, &response, sizeof(response)));
  close(event_fd);
}

// With kHundredMilliseconds an open held at 5.000 s stays held at 5.099 s and may go at 5.100 s.
// With kUntilReturn the limit keeps a writer that waits for the host from hanging the test, and
// writer_waited_ records it.
bool PermissionHeldHost::MayLetGo(
    std::chrono::steady_clock::time_point held_at) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  switch (hold_) {
    case Hold::kNoTime:
      return true;
    case Hold::kOneMillisecond:
      return now >= held_at + std::chrono::milliseconds(1);
    case Hold::kHundredMilliseconds:
      return now >= held_at + std::chrono::milliseconds(100);
    case Hold::kUntilReturn:
      if (write_returned_)
        return true;
      if (now >= held_at + kWriterWaitedLimit) {
        writer_waited_ = true;
        return true;
      }
      return false;
  }
  return true;
}

// Answers permission events: the writer's at once, the host's as its hold
// says. Polls, so that a held host never keeps the writer's own events
// waiting.
void PermissionHeldHost::Listen() {
  MarkHostThread();
  int held_fd = -1;
  auto held_at = std::chrono::steady_clock::now();
  for (;;) {
    if (held_fd >= 0 && MayLetGo(held_at)) {
      Allow(held_fd);
      held_fd = -1;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stopping waits until a held event is answered, else the host would stay in open().
      if (stopping_ && held_fd < 0)
        return;
    }
    struct pollfd ready = {fanotify_, POLLIN, 0};
    if (poll(&ready, 1, 1) <= 0)
      continue;
    alignas(struct fanotify_event_metadata) char buffer[4096];
    const ssize_t n = ::read(fanotify_, buffer, sizeof(buffer));
    if (n <= 0)
      continue;
    auto* event = reinterpret_cast<struct fanotify_event_metadata*>(buffer);
    for (ssize_t left = n; FAN_EVENT_OK(event, left);
         event = FAN_EVENT_NEXT(event, left)) {
      if (!(event->mask & FAN_OPEN_PERM)) {
        if (event->fd >= 0)
          close(event->fd);
        continue;
      }
      bool is_host;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Just the first open() of the host thread is held; a later one is let through like the
        // writer's.
        is_host = event->pid == host_tid_ && !held_ && held_fd < 0;
        if (is_host)
          held_ = true;
      }
      if (!is_host) {
        Allow(event->fd);
        continue;
      }
      held_fd = event->fd;
      held_at = std::chrono::steady_clock::now();
      changed_.notify_all();
    }
  }
}

}  // namespace profile_test
