// libcef on Linux reads main()'s argument count and vector.

#include "cef_sdk/cef_minimal_agreement.h"

CEF_MINIMAL_AGREES_ON_MEMBER(argc);
CEF_MINIMAL_AGREES_ON_MEMBER(argv);
