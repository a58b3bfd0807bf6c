// What the stand-in libcef does when a function it only exports is called.

#ifndef TESTS_HELPER_PROGRAMS_STUB_LIBCEF_UNEXPECTED_CALL_H_
#define TESTS_HELPER_PROGRAMS_STUB_LIBCEF_UNEXPECTED_CALL_H_

namespace stub_libcef {

// Reports the call of |function| on standard error and in
// "unexpected_call.txt" beside the library, then aborts the process: the
// executable under test called into libcef beyond what the stand-in serves.
[[noreturn]] void UnexpectedCall(const char* function);

}  // namespace stub_libcef

#endif  // TESTS_HELPER_PROGRAMS_STUB_LIBCEF_UNEXPECTED_CALL_H_
