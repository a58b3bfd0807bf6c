/*
 * Reads /proc afresh on each call: one function lists the numeric entries, the other parses one
 * process's stat line. A listed process may have ended by the time its line is read.
 */
#include "tests/test_support/process_table.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

std::vector<pid_t> ProcessIds() {
  std::vector<pid_t> ids;
  DIR* proc = opendir("/proc");
  if (!proc)
    return ids;
  while (const struct dirent* dirent = readdir(proc)) {
    const std::string entry = dirent->d_name;
    if (entry.find_first_not_of("0123456789") == std::string::npos)
      ids.push_back(static_cast<pid_t>(std::atoi(entry.c_str())));
  }
  closedir(proc);
  return ids;
}

bool ReadProcessStat(pid_t pid, char* state, pid_t* parent) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the command name, which may hold blanks: state, then
  // the parent's ID.
  const std::string::size_type name_end = line.rfind(')');
  if (name_end == std::string::npos)
    return false;
  // In "7 (a) b) S 1" the last parenthesis ends the name, and two characters on the fields "S 1"
  // begin.
  std::istringstream fields(line.substr(name_end + 2));
  return static_cast<bool>(fields >> *state >> *parent);
}

}  // namespace testing_support
