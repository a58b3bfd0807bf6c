// Process IDs as the file writer's peers see them. A settings file is
// shared by processes in different PID namespaces: CEF's sandbox starts its
// zygote in a new one, where getpid() is 1. The IDs that name writers, in
// the temporary files' names and in the answers the host reads, are the
// ones /proc gives, which is the host's view as long as the process still
// sees the host's /proc, as a zygote does while its main() runs.

#ifndef PROFILE_PROCESS_ID_LINUX_H_
#define PROFILE_PROCESS_ID_LINUX_H_

namespace profile {

// This process's ID in the PID namespace of the /proc it can read, or
// getpid() where /proc cannot be read.
int ProcessIdInProcfs();

// Whether the process that ProcessIdInProcfs() named |process_id| has
// ended. Judged by /proc, so that a writer in another PID namespace is not
// taken for ended while it runs. Where this process's signals name
// processes as /proc does (the same PID namespace), a process that a
// signal still reaches is kept too, since /proc may hide other users'
// processes; in another namespace /proc alone decides, and a writer that
// /proc hides from this user there is taken for ended.
bool HasProcessEnded(int process_id);

}  // namespace profile

#endif  // PROFILE_PROCESS_ID_LINUX_H_
