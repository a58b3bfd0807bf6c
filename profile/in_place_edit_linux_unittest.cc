// What a host sees of an answer written in place: the same file with all
// its metadata, a watch that sees the answer, a held descriptor that reads
// what the name reads, and no write at all where no lease can be had.

#include "profile/in_place_edit_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "base/file_util_posix.h"
#include "profile/profile_file.h"
#include "tests/test_support/scratch_dir.h"

namespace {

using testing_support::ReadFileOrDie;
using testing_support::ScratchDir;
using testing_support::WriteFileOrDie;

constexpr char kRaised[] =
    "[Window]\nWidth=800\n[Live]\nClick=1\nProcessId=12\n[Host]\nTheme=dark\n";
constexpr char kAnswered[] =
    "[Window]\nWidth=800\n[Live]\nClick=1\nProcessId=4242\n[Host]\nTheme=dark\n";

// Writes the answer "4242" to the raised request of |path|.
bool Answer(const std::string& path) {
  const profile::ProfileRequest request = {"Click", "1", 30};
  return profile::WriteProfileStringAnswering(
      path, "Live", "ProcessId", "4242", request,
      base::MonotonicMilliseconds() + profile::kWriteWaitMilliseconds);
}

uid_t NobodyUid() {
  const struct passwd* nobody = getpwnam("nobody");
  return nobody ? nobody->pw_uid : 65534;
}

// Runs |body| in a child process as the user "nobody" (this process must
// be root) and returns its exit status.
int RunAsNobody(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(NobodyUid()) != 0 || setuid(NobodyUid()) != 0)
      _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string XattrOf(const std::string& path, const char* name) {
  char value[1024];
  const ssize_t n = getxattr(path.c_str(), name, value, sizeof(value));
  return n < 0 ? "<" + std::string(strerror(errno)) + ">"
               : std::string(value, static_cast<size_t>(n));
}

// An access ACL in the kernel's xattr form: the owner rw-, the user
// "nobody" r--, the group r--, the mask r--, others ---.
std::string AclGivingNobodyRead() {
  struct Entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
  };
  const uint32_t version = 2;
  const Entry entries[] = {{0x01, 6, 0xffffffff},
                           {0x02, 4, NobodyUid()},
                           {0x04, 4, 0xffffffff},
                           {0x10, 4, 0xffffffff},
                           {0x20, 0, 0xffffffff}};
  std::string acl(reinterpret_cast<const char*>(&version), sizeof(version));
  acl.append(reinterpret_cast<const char*>(entries), sizeof(entries));
  return acl;
}

int FlagsOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = -1;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
    flags = -1;
  if (fd >= 0)
    close(fd);
  return flags;
}

// The file keeps its inode, mode, access ACL, extended attributes and
// inode flags, and the user the ACL names can still read it.
TEST(InPlaceEditTest, AnswerKeepsTheFileAndAllItsMetadata) {
  ScratchDir dir;
  const std::string path = dir.Join("Tessarin.ini");
  WriteFileOrDie(path, kRaised);
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  const std::string acl = AclGivingNobodyRead();
  if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(),
               0) != 0) {
    GTEST_SKIP() << "no ACLs here: " << strerror(errno);
  }
  ASSERT_EQ(0, setxattr(path.c_str(), "user.tessarin", "kept", 4, 0))
      << strerror(errno);
  int flags = FlagsOf(path);
  ASSERT_NE(-1, flags);
  flags |= FS_NODUMP_FL;
  {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(0, ioctl(fd, FS_IOC_SETFLAGS, &flags)) << strerror(errno);
    close(fd);
  }
  struct stat before;
  ASSERT_EQ(0, stat(path.c_str(), &before));
  const std::string acl_before = XattrOf(path, "system.posix_acl_access");

  ASSERT_TRUE(Answer(path));
  EXPECT_EQ(kAnswered, ReadFileOrDie(path));
  struct stat after;
  ASSERT_EQ(0, stat(path.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mode, after.st_mode);
  EXPECT_EQ(before.st_uid, after.st_uid);
  EXPECT_EQ(before.st_gid, after.st_gid);
  EXPECT_EQ(acl_before, XattrOf(path, "system.posix_acl_access"));
  EXPECT_EQ("kept", XattrOf(path, "user.tessarin"));
  EXPECT_EQ(flags, FlagsOf(path));
  if (geteuid() == 0) {
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    EXPECT_EQ(0, RunAsNobody([&] {
                const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                return fd >= 0 ? 0 : 1;
              }))
        << "the user the ACL names can no longer read the file";
  }
}

// A watch set on the file before the answer sees it written, and stays to
// see the host's next write.
TEST(InPlaceEditTest, WatchOnTheFileSeesTheAnswerAndTheHostsNextWrite) {
  ScratchDir dir;
  const std::string path = dir.Join("Tessarin.ini");
  WriteFileOrDie(path, kRaised);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, path.c_str(),
                              IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF |
                                  IN_IGNORED | IN_ATTRIB),
            0);
  // The events since the last call, as their masks.
  const auto events = [watch] {
    std::vector<uint32_t> masks;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(watch, buffer, sizeof(buffer))) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(p);
        masks.push_back(event->mask);
        p += sizeof(struct inotify_event) + event->len;
      }
    }
    return masks;
  };

  ASSERT_TRUE(Answer(path));
  const std::vector<uint32_t> answer_events = events();
  ASSERT_FALSE(answer_events.empty()) << "the watch saw no answer";
  for (uint32_t mask : answer_events)
    EXPECT_EQ(IN_MODIFY, mask) << "the watch saw more than a modification";

  WriteFileOrDie(path, kRaised);
  EXPECT_FALSE(events().empty()) << "the watch is gone after the answer";
  close(watch);
}

// A descriptor the host opened before the answer and still holds keeps the
// write out: a write lease is granted only while no one else has the file
// open, for reading too, so the writer cannot tell it from a reader in the
// middle of reading. The flag stays raised, and both the name and the held
// descriptor read it; once the descriptor is closed, the next answer goes
// in, and a descriptor opened before it and closed since reads it by name.
TEST(InPlaceEditTest, HeldDescriptorReadsWhatTheNameReads) {
  ScratchDir dir;
  const std::string path = dir.Join("Tessarin.ini");
  WriteFileOrDie(path, kRaised);
  const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  EXPECT_FALSE(Answer(path));
  char buffer[256] = {};
  ASSERT_GT(pread(held, buffer, sizeof(buffer) - 1, 0), 0);
  EXPECT_EQ(kRaised, std::string(buffer));
  EXPECT_EQ(kRaised, ReadFileOrDie(path));
  close(held);

  EXPECT_TRUE(Answer(path));
  EXPECT_EQ(kAnswered, ReadFileOrDie(path));
}

// A host half way through its write: it truncated the file and wrote up to
// inside its ID, which then reads "12" of its "123456".
constexpr char kHostText[] =
    "[Window]\nWidth=800\n[Live]\nClick=1\nProcessId=123456\n";
constexpr size_t kHalfFlushed = sizeof("[Window]\nWidth=800\n[Live]\nClick=1\n"
                                       "ProcessId=12") -
                                1;

// Where no lease can be had, no one can tell whether a host has the file
// open for writing: the file is never written, so that no answer lands in
// a half-flushed text and no flag is lowered over another ID. The host's
// finished text is then the file's.
struct NoLeaseCase {
  const char* name;
  // Makes the folder one where no lease can be had, or false with |why|.
  std::function<bool(const std::string& folder, std::string* why)> arrange;
  // Runs the writer, as another user or not, and returns whether it wrote.
  bool as_nobody;
};

TEST(InPlaceEditTest, NoLeaseMeansNoWrite) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to mount ramfs and to give files away";
  const NoLeaseCase cases[] = {
      {"FileSystemWithoutLeases",
       [](const std::string& folder, std::string* why) {
         if (mount("ramfs", folder.c_str(), "ramfs", 0, nullptr) == 0)
           return true;
         *why = std::string("mount ramfs: ") + strerror(errno);
         return false;
       },
       false},
      {"AnotherUsersFile",
       [](const std::string& folder, std::string*) {
         return chmod(folder.c_str(), 0777) == 0;
       },
       true},
  };
  for (const NoLeaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string folder = dir.Join("Setting");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    std::string why;
    ASSERT_TRUE(c.arrange(folder, &why)) << why;
    const std::string path = folder + "/Tessarin.ini";
    const int host = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(host, 0);
    ASSERT_EQ(0, fchmod(host, 0666));
    ASSERT_EQ(0, fchown(host, 5555, 5555));
    ASSERT_EQ(static_cast<ssize_t>(kHalfFlushed),
              write(host, kHostText, kHalfFlushed));

    // Runs a write as the case's writer, and returns whether it wrote.
    const auto writes = [&](const std::function<bool()>& write) {
      return c.as_nobody ? RunAsNobody([&] { return write() ? 1 : 0; }) == 1
                         : write();
    };
    const bool wrote = writes([&] { return Answer(path); });
    EXPECT_FALSE(wrote);
    EXPECT_EQ(std::string(kHostText, kHalfFlushed), ReadFileOrDie(path));
    ASSERT_EQ(static_cast<ssize_t>(sizeof(kHostText) - 1 - kHalfFlushed),
              write(host, kHostText + kHalfFlushed,
                    sizeof(kHostText) - 1 - kHalfFlushed));
    close(host);
    EXPECT_EQ(kHostText, ReadFileOrDie(path));
    // Nor is the flag lowered, not even over the ID the file holds.
    const profile::ProfileRequest lowering = {"Click", "1", 30, "ProcessId",
                                              "123456"};
    EXPECT_FALSE(writes([&] {
      return profile::WriteProfileStringAnswering(
          path, "Live", "Click", "0", lowering,
          base::MonotonicMilliseconds() + profile::kWriteWaitMilliseconds);
    }));
    EXPECT_EQ(kHostText, ReadFileOrDie(path));
    if (std::string(c.name) == "FileSystemWithoutLeases")
      umount2(folder.c_str(), MNT_DETACH);
  }
}

}  // namespace
