// libFuzzer target for the profile module. The first two bytes choose the
// key, the value and a window size; the rest is the settings text. Reading
// must never crash, and scanning through small windows must find what a
// scan of the whole text finds; a write must store the value, keep every
// other key's value, and change nothing but bytes inside one line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "profile/profile_text.h"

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

profile::KeyScan ScanThroughWindows(const std::string& text,
                                    const char* key,
                                    size_t window_size) {
  profile::KeyScan scan = profile::BeginKeyScan("Live", key, 30);
  const bool ok = profile::ScanInWindows(
      &scan,
      [&text](char* buffer, size_t size, uint64_t offset) -> int64_t {
        if (offset >= text.size())
          return 0;
        const size_t n = std::min<size_t>(size, text.size() - offset);
        std::memcpy(buffer, text.data() + offset, n);
        return static_cast<int64_t>(n);
      },
      window_size, text.size());
  Check(ok);
  return scan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  const char* key = kKeys[data[0] % std::size(kKeys)];
  const char* value = kValues[data[1] % std::size(kValues)];
  const size_t window_size = 1 + (data[1] >> 4);
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

  for (const char* section : kSections) {
    for (const char* probe_key : kKeys)
      Check(profile::ReadValue(text, section, probe_key, 30).size() < 30);
  }

  profile::KeyScan whole = profile::BeginKeyScan("Live", key, 30);
  profile::ScanWindow(&whole, text, 0, /*at_end=*/true);
  const profile::KeyScan windowed = ScanThroughWindows(text, key, window_size);
  Check(whole.section_found == windowed.section_found);
  Check(whole.key_found == windowed.key_found);
  Check(whole.value == windowed.value);
  Check(whole.value_begin == windowed.value_begin);
  Check(whole.value_end == windowed.value_end);
  Check(whole.insert_at == windowed.insert_at);
  Check(whole.insert_after_unbroken_line ==
        windowed.insert_after_unbroken_line);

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
