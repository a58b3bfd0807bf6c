#include "subprocess/parent_process_watch.h"

#include <windows.h>

#include <cstdint>

#include "subprocess/process_type.h"

namespace {

// How long CEF's own shutdown may take once the parent is gone. An idle
// child ends by itself well within it; the watch only ends the ones that do
// not.
constexpr DWORD kShutdownGraceMilliseconds = 2000;

// ntdll's ProcessBasicInformation record, spelled out because the SDK's
// winternl.h hides the parent's ID behind a reserved name.
struct ProcessBasicInformation {
  LONG exit_status;
  void* peb_base_address;
  ULONG_PTR affinity_mask;
  LONG base_priority;
  ULONG_PTR unique_process_id;
  ULONG_PTR inherited_from_unique_process_id;
};
constexpr int kProcessBasicInformationClass = 0;

using NtQueryInformationProcessFunction = LONG(WINAPI*)(HANDLE process,
                                                        int information_class,
                                                        void* information,
                                                        ULONG length,
                                                        ULONG* return_length);

// The ID of the process that created this one, or 0 when the system does
// not say. The ID may since have been given to another process.
DWORD ParentProcessId() {
  // Looked up at run time, as Chromium does: ntdll is always loaded, and the
  // function is not in every SDK's import library.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll)
    return 0;
  const auto query = reinterpret_cast<NtQueryInformationProcessFunction>(
      reinterpret_cast<void*>(
          GetProcAddress(ntdll, "NtQueryInformationProcess")));
  if (!query)
    return 0;
  ProcessBasicInformation information = {};
  ULONG length = 0;
  if (query(GetCurrentProcess(), kProcessBasicInformationClass, &information,
            sizeof(information), &length) < 0 ||
      length != sizeof(information)) {
    return 0;
  }
  return static_cast<DWORD>(information.inherited_from_unique_process_id);
}

bool CreationTime(HANDLE process, uint64_t* creation_time) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
    return false;
  *creation_time = (static_cast<uint64_t>(created.dwHighDateTime) << 32) |
                   created.dwLowDateTime;
  return true;
}

// A handle to wait on for this process's parent, or null when the parent
// cannot be identified: it already ended, the ID is unknown, or the ID now
// names a process that started after this one.
HANDLE OpenParentProcess() {
  const DWORD parent_id = ParentProcessId();
  if (parent_id == 0 || parent_id == GetCurrentProcessId())
    return nullptr;
  HANDLE parent = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                              FALSE, parent_id);
  if (!parent)
    return nullptr;
  uint64_t parent_created = 0;
  uint64_t self_created = 0;
  // A parent is always created before its child; a younger process holds a
  // reused ID.
  if (!CreationTime(parent, &parent_created) ||
      !CreationTime(GetCurrentProcess(), &self_created) ||
      parent_created > self_created) {
    CloseHandle(parent);
    return nullptr;
  }
  return parent;
}

void CALLBACK OnParentProcessEnded(void*, BOOLEAN) {
  Sleep(kShutdownGraceMilliseconds);
  // Ended at once, as Chromium's TerminateCurrentProcessImmediately does:
  // running the DLLs' detach code while CEF's threads are still busy could
  // hang. Exit code 0, as Chromium's POSIX code gives an orphaned child.
  TerminateProcess(GetCurrentProcess(), 0);
}

}  // namespace

void WatchParentProcess() {
  // Crashpad's handler serves every process of the browser, and its job
  // outlasts them: it ends by itself once its last client is gone, after
  // finishing an upload under way. Ended with the browser, it would leave
  // a report marked as uploading, which no later start uploads.
  if (ProcessTypeFromCommandLine(GetCommandLineW()) ==
      kCrashpadHandlerProcessType) {
    return;
  }
  HANDLE parent = OpenParentProcess();
  if (!parent)
    return;
  // One wait in the system's thread pool: no thread of its own and no cost
  // while the parent lives. The handle and the wait last as long as this
  // process.
  HANDLE wait = nullptr;
  if (!RegisterWaitForSingleObject(
          &wait, parent, OnParentProcessEnded, nullptr, INFINITE,
          WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION)) {
    CloseHandle(parent);
  }
}
