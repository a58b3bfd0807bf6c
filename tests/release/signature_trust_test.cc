// Windows' own verdict on a signed release: WinVerifyTrust, under Wine,
// trusts the signed executable once its root CA is trusted, and refuses it
// after one flipped byte, as it refuses an unsigned one.

#include <string>

#include "gtest/gtest.h"
#include "tests/test_support/scratch_dir.h"
#include "tests/test_support/wine.h"

namespace {

testing_support::WineSetup g_wine;
std::string g_probe;
// What the signed-release test left: subprocess.exe (signed), flipped.exe
// (one byte flipped) and root.der (its root CA).
std::string g_signed_dir;
// An executable of the same build without a signature.
std::string g_unsigned;

constexpr char kTrusted[] = "WinVerifyTrust 0x00000000";
constexpr char kBadDigest[] = "WinVerifyTrust 0x80096010";   // TRUST_E_BAD_DIGEST
constexpr char kNoSignature[] = "WinVerifyTrust 0x800b0100";  // TRUST_E_NOSIGNATURE

std::string Verdict(const std::string& file) {
  testing_support::ScratchDir dir;
  const std::string output = dir.Join("probe.txt");
  const testing_support::ChildResult result = g_wine.Run(
      g_probe,
      {testing_support::WindowsPathOf(g_signed_dir + "/root.der"),
       testing_support::WindowsPathOf(file)},
      dir.path(), output);
  std::string printed = testing_support::ReadFileOrDie(output);
  EXPECT_EQ(0, result.exit_status) << printed;
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r'))
    printed.pop_back();
  return printed;
}

TEST(SignatureTrustTest, WindowsTrustsTheSignedFileAndNoAlteredOne) {
  const struct {
    const char* what;
    std::string file;
    const char* verdict;
  } cases[] = {
      {"the signed release", g_signed_dir + "/subprocess.exe", kTrusted},
      {"one byte flipped", g_signed_dir + "/flipped.exe", kBadDigest},
      {"unsigned", g_unsigned, kNoSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.verdict, Verdict(c.file));
  }
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::RunWineProbeTests(
      argc, argv, &g_wine, &g_probe,
      {{"signed-dir", &g_signed_dir}, {"unsigned", &g_unsigned}});
}
