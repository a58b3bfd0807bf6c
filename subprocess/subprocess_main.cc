#include "subprocess/subprocess_main.h"

#include <string>

#include "subprocess/process_id_handoff.h"

int RunSubprocess(const CefMainArgs& main_args) {
  const std::string settings_path = SettingsFilePath();
  AnswerProcessIdRequest(settings_path, kClickFlagKey, kClickAnswerKey);
  AnswerProcessIdRequest(settings_path, kStartFlagKey, kStartAnswerKey);

  // No CefApp and no sandbox: every secondary process runs with CEF's
  // default behaviour. CEF reads the command line itself.
  return CefExecuteProcess(main_args, nullptr, nullptr);
}
