// Process IDs as the host sees them. CEF's sandbox starts its zygote in a
// PID namespace of its own, where getpid() is 1. The ID an answer gives
// is the one /proc gives, which is the host's view as long as the process
// still sees the host's /proc, as a zygote does while its main() runs.

#ifndef SUBPROCESS_PROCESS_ID_LINUX_H_
#define SUBPROCESS_PROCESS_ID_LINUX_H_

// This process's ID in the PID namespace of the /proc it can read, or
// getpid() where /proc cannot be read.
int ProcessIdInProcfs();


#endif  // SUBPROCESS_PROCESS_ID_LINUX_H_
