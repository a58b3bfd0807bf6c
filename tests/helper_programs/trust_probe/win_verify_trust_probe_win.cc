// Asks Windows whether it trusts a signed file, as Explorer and the loader's
// policy checks do: WinVerifyTrust with the Authenticode policy.
//
//   win_verify_trust_probe.exe ROOT.der FILE
//
// ROOT.der is first added to the current user's trusted roots, so that a
// test's own CA can stand for a public one. Prints "WinVerifyTrust
// 0x<result>" and exits with 0 once the call was made, 2 otherwise.

#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const char* text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(length > 0 ? length - 1 : 0, L'\0');
  if (length > 1)
    MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], length);
  return wide;
}

bool TrustRoot(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<BYTE> der((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
  if (der.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return false;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) {
    std::fprintf(stderr, "CertOpenStore: %lu\n", GetLastError());
    return false;
  }
  const BOOL added = CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  if (!added)
    std::fprintf(stderr, "CertAddEncodedCertificateToStore: %lu\n",
                 GetLastError());
  CertCloseStore(store, 0);
  return added != FALSE;
}

LONG VerifyFile(const std::wstring& path) {
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID policy = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE),
                                     &policy, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT.der FILE\n", argv[0]);
    return 2;
  }
  if (!TrustRoot(argv[1]))
    return 2;
  const LONG result = VerifyFile(Wide(argv[2]));
  std::printf("WinVerifyTrust 0x%08lx\n", static_cast<unsigned long>(result));
  return 0;
}
