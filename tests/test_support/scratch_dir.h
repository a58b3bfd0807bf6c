// Small file-system helpers for tests that work in a scratch folder.

#ifndef TESTS_TEST_SUPPORT_SCRATCH_DIR_H_
#define TESTS_TEST_SUPPORT_SCRATCH_DIR_H_

#include <string>
#include <vector>

namespace testing_support {

// A new empty folder, removed with everything in it on destruction. With a
// |leaf| name, the folder is that name inside a new folder.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& leaf = std::string());
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::string& path() const { return path_; }
  std::string Join(const std::string& relative) const {
    return path_ + "/" + relative;
  }

 private:
  std::string root_;
  std::string path_;
};

bool FileExists(const std::string& path);
std::string ReadFileOrDie(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& content);
void CopyFileOrDie(const std::string& from, const std::string& to);
// Every path below |root|, relative to it, sorted.
std::vector<std::string> ListTree(const std::string& root);
// The lines of |text|, without their LF; a last LF ends the last line.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace testing_support

#endif  // TESTS_TEST_SUPPORT_SCRATCH_DIR_H_
