#include "subprocess/subprocess_main.h"

#include "subprocess/parent_process_watch.h"
#include "subprocess/process_id_handoff.h"

int RunSubprocess(const CefMainArgs& main_args) {
  AnswerProcessIdRequests(SettingsFilePath());

  // Only after the hand-off, so that ending an orphan never cuts a write
  // to the host's settings file short.
  WatchParentProcess();

  // No CefApp and no sandbox: every secondary process runs with CEF's
  // default behaviour. CEF reads the command line itself.
  return CefExecuteProcess(main_args, nullptr, nullptr);
}
