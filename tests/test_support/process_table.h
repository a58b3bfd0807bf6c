// What /proc says of running processes, for tests that look for the
// processes they started, or that were started on their behalf.

#ifndef TESTS_TEST_SUPPORT_PROCESS_TABLE_H_
#define TESTS_TEST_SUPPORT_PROCESS_TABLE_H_

#include <sys/types.h>

#include <vector>

namespace testing_support {

// The IDs of the processes /proc lists now.
std::vector<pid_t> ProcessIds();

// Reads the state ('R', 'S', 'Z'...) and the parent's ID of |pid| from
// /proc/<pid>/stat; false when /proc has no entry for it.
bool ReadProcessStat(pid_t pid, char* state, pid_t* parent);

}  // namespace testing_support

#endif  // TESTS_TEST_SUPPORT_PROCESS_TABLE_H_
