/*
 * Gives each test a folder of its own and the file operations to fill and inspect it. Failures to
 * create, read or copy throw, so a test stops there, while cleanup ignores its errors.
 */
#include "tests/test_support/scratch_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& leaf) {
  const char* base = std::getenv("TEST_TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/subprocess-test-XXXXXX";
  // Replaces the X's in |pattern| itself, so the string holds the real path afterwards.
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed for " + pattern);
  root_ = pattern;
  path_ = leaf.empty() ? root_ : root_ + "/" + leaf;
  if (!leaf.empty() && mkdir(path_.c_str(), 0755) != 0)
    throw std::runtime_error("mkdir failed for " + path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // A test may have taken away the owner's rights to the folder, which would keep its content from
  // being removed. Errors go to |ignored| because a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root_, ignored);
}

bool FileExists(const std::string& path) {
  struct stat info;
  // Doesn't follow links, so a dangling one counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFileOrDie(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

void CopyFileOrDie(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t end = text.find('\n', begin);
    // Without a further LF, |end| is npos and the oversized count is cut at the end of the text.
    // "a\n\nb" gives "a", "" and "b".
    lines.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos)
      break;
    begin = end + 1;
  }
  return lines;
}

std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    paths.push_back(fs::relative(entry.path(), root).string());
  // The iterator's order is unspecified; sorting lets two listings be compared.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace testing_support
