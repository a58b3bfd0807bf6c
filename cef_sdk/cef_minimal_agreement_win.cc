// libcef on Windows reads the module instance handle.

#include "cef_sdk/cef_minimal_agreement.h"

CEF_MINIMAL_AGREES_ON_MEMBER(instance);
