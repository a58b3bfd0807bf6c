#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "subprocess/process_id_handoff.h"

namespace {

PathString AsPath(const char* ascii) {
  return PathString(ascii, ascii + std::strlen(ascii));
}

struct PathCase {
  const char* executable_path;
  char separator;
  const char* expected;
};

TEST(SettingsPathTest, SettingsFileSitsInTheExecutablesFolder) {
  const PathCase cases[] = {
      {"C:\\Program Files\\Tessarin\\subprocess.exe", '\\',
       "C:\\Program Files\\Tessarin\\Setting\\Tessarin.ini"},
      {"C:\\subprocess.exe", '\\', "C:\\Setting\\Tessarin.ini"},
      {"\\\\server\\share\\app\\sub.exe", '\\',
       "\\\\server\\share\\app\\Setting\\Tessarin.ini"},
      // Forward slashes are no separator to the Windows build.
      {"C:/app/sub.exe", '\\', "Setting\\Tessarin.ini"},
      {"subprocess.exe", '\\', "Setting\\Tessarin.ini"},
      {"/opt/tessarin/subprocess", '/', "/opt/tessarin/Setting/Tessarin.ini"},
      {"/subprocess", '/', "/Setting/Tessarin.ini"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(AsPath(c.expected),
              SettingsPathForExecutable(AsPath(c.executable_path),
                                        static_cast<PathChar>(c.separator)))
        << c.executable_path;
  }
}

}  // namespace
