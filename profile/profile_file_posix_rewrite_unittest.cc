// A host that rewrites its settings file while a write of the profile
// library is under way, with text of the same size and within one tick of
// the file times, so that only the content tells. The write must not apply
// an edit computed from the old text to the new one.
//
// The rewrite is staged from inside the writer's own calls: this program
// defines pread() and fstat() over the C library's. Right after the first
// read of the watched file, its content is swapped, and from then on its
// status reads with the times it had before, as a coarse clock would show
// them, whichever call asks (fstat(), stat() or lstat()).
//
// A host's open() for writing breaks the writer's read lease and waits for
// it. Staged on the writer's own thread, the open could only wait out the
// kernel's lease-break-time (45 s by default) before the lease is taken
// away; the staging takes the lease away first, as the kernel then does.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "gtest/gtest.h"
#include "profile/profile_file.h"
#include "tests/test_support/scratch_dir.h"

namespace {

struct SameTickRewrite {
  bool armed = false;
  bool done = false;
  std::string path;
  std::string new_content;
  struct stat before;
};

SameTickRewrite g_rewrite;

using PreadFunction = ssize_t (*)(int, void*, size_t, off_t);
using FstatFunction = int (*)(int, struct stat*);
using StatFunction = int (*)(const char*, struct stat*);

FstatFunction RealFstat() {
  static const FstatFunction real =
      reinterpret_cast<FstatFunction>(dlsym(RTLD_NEXT, "fstat"));
  return real;
}

bool IsWatchedFile(const struct stat& info) {
  return info.st_dev == g_rewrite.before.st_dev &&
         info.st_ino == g_rewrite.before.st_ino;
}

bool IsWatchedFile(int fd) {
  struct stat info;
  return RealFstat()(fd, &info) == 0 && IsWatchedFile(info);
}

void RewriteInPlace() {
  const int fd = open(g_rewrite.path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(g_rewrite.new_content.size()),
            pwrite(fd, g_rewrite.new_content.data(),
                   g_rewrite.new_content.size(), 0));
  close(fd);
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  static const PreadFunction real =
      reinterpret_cast<PreadFunction>(dlsym(RTLD_NEXT, "pread"));
  const ssize_t n = real(fd, buffer, size, offset);
  if (g_rewrite.armed && IsWatchedFile(fd)) {
    g_rewrite.armed = false;
    fcntl(fd, F_SETLEASE, F_UNLCK);
    RewriteInPlace();
    g_rewrite.done = true;
  }
  return n;
}

namespace {

int WithTimesBefore(int result, struct stat* info) {
  if (result == 0 && g_rewrite.done && IsWatchedFile(*info)) {
    info->st_mtim = g_rewrite.before.st_mtim;
    info->st_ctim = g_rewrite.before.st_ctim;
  }
  return result;
}

}  // namespace

extern "C" int fstat(int fd, struct stat* info) {
  return WithTimesBefore(RealFstat()(fd, info), info);
}

extern "C" int stat(const char* path, struct stat* info) {
  static const StatFunction real =
      reinterpret_cast<StatFunction>(dlsym(RTLD_NEXT, "stat"));
  return WithTimesBefore(real(path, info), info);
}

extern "C" int lstat(const char* path, struct stat* info) {
  static const StatFunction real =
      reinterpret_cast<StatFunction>(dlsym(RTLD_NEXT, "lstat"));
  return WithTimesBefore(real(path, info), info);
}

namespace {

using testing_support::ReadFileOrDie;
using testing_support::ScratchDir;
using testing_support::WriteFileOrDie;

// The same keys in another order: the same size, other offsets.
constexpr char kRead[] = "[Live]\r\nClick=1\r\nProcessId=12\r\n";
constexpr char kRewritten[] = "[Live]\r\nProcessId=12\r\nClick=1\r\n";
constexpr char kExpected[] = "[Live]\r\nProcessId=12\r\nClick=0\r\n";

struct RewriteCase {
  const char* name;
  // A second name for the file makes the write go in place.
  bool hard_linked;
};

void PrintTo(const RewriteCase& c, std::ostream* out) {
  *out << c.name;
}

class SameTickRewriteTest : public testing::TestWithParam<RewriteCase> {
 protected:
  void TearDown() override { g_rewrite = SameTickRewrite(); }

  ScratchDir dir_;
};

TEST_P(SameTickRewriteTest, WriteLandsOnTheTextItWasComputedFrom) {
  const std::string path = dir_.Join("Tessarin.ini");
  WriteFileOrDie(path, kRead);
  if (GetParam().hard_linked) {
    ASSERT_EQ(0, link(path.c_str(), dir_.Join("Backup.ini").c_str()));
  }
  static_assert(sizeof(kRead) == sizeof(kRewritten), "a same-size rewrite");
  g_rewrite.path = path;
  g_rewrite.new_content = kRewritten;
  ASSERT_EQ(0, stat(path.c_str(), &g_rewrite.before));
  g_rewrite.armed = true;

  ASSERT_TRUE(profile::WriteProfileString(path, "Live", "Click", "0"));
  ASSERT_TRUE(g_rewrite.done) << "the rewrite was not staged";
  EXPECT_EQ(kExpected, ReadFileOrDie(path));
}

INSTANTIATE_TEST_SUITE_P(HostRewrite,
                         SameTickRewriteTest,
                         testing::Values(RewriteCase{"Replaced", false},
                                         RewriteCase{"InPlace", true}),
                         [](const testing::TestParamInfo<RewriteCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
