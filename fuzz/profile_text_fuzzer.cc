// libFuzzer target for the profile module. The first two bytes choose the
// key and value; the rest is the settings text. Reading must never crash;
// a write must store the value, keep every other key's value, and change
// nothing but bytes inside one line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "subprocess/profile_text.h"

namespace {

constexpr const char* kSections[] = {"Live", "LIVE", "Other", ""};
constexpr const char* kKeys[] = {"Click", "Start", "ProcessId", "A", "click"};
// Values that read back exactly as written.
constexpr const char* kValues[] = {"0", "1", "4294967295", "", "a=b", "x y"};

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20))
      return false;
  }
  return true;
}

void Check(bool condition) {
  if (!condition)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  const char* key = kKeys[data[0] % std::size(kKeys)];
  const char* value = kValues[data[1] % std::size(kValues)];
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

  for (const char* section : kSections) {
    for (const char* probe_key : kKeys)
      Check(profile::ReadValue(text, section, probe_key, 30).size() < 30);
  }

  std::string written = text;
  Check(profile::SetValue(&written, "Live", key, value));
  Check(profile::ReadValue(written, "Live", key, 1024) == value);

  for (const char* section : kSections) {
    for (const char* probe_key : kKeys) {
      if (SameNameIgnoringCase(section, "Live") &&
          SameNameIgnoringCase(probe_key, key)) {
        continue;
      }
      Check(profile::ReadValue(text, section, probe_key, 1024) ==
            profile::ReadValue(written, section, probe_key, 1024));
    }
  }

  // What the write removed lies inside one line: the old value.
  size_t prefix = 0;
  while (prefix < text.size() && prefix < written.size() &&
         text[prefix] == written[prefix]) {
    ++prefix;
  }
  size_t suffix = 0;
  while (suffix < text.size() - prefix && suffix < written.size() - prefix &&
         text[text.size() - 1 - suffix] ==
             written[written.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::string_view removed =
      std::string_view(text).substr(prefix, text.size() - prefix - suffix);
  Check(removed.find_first_of("\r\n") == std::string_view::npos);
  return 0;
}
