// Reads and writes settings through the Windows profile functions, so that
// tests can compare the project's own profile module with them (run under
// Wine). Usage: profile_probe.exe REQUESTS RESULTS
//
// Each line of REQUESTS is "read\tFILE\tSECTION\tKEY" or
// "write\tFILE\tSECTION\tKEY\tVALUE". For each read, RESULTS gets one line
// with the bytes GetPrivateProfileStringA returned through a 30-byte buffer
// with an empty default, in hex; a write adds "ok" or "failed".

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t begin = 0;
  for (;;) {
    const size_t tab = line.find('\t', begin);
    fields.push_back(line.substr(begin, tab - begin));
    if (tab == std::string::npos)
      return fields;
    begin = tab + 1;
  }
}

std::string Hex(const char* bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char* p = bytes; *p; ++p) {
    const unsigned char byte = static_cast<unsigned char>(*p);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

std::string Answer(const std::vector<std::string>& request) {
  if (request.size() == 4 && request[0] == "read") {
    char value[30];
    GetPrivateProfileStringA(request[2].c_str(), request[3].c_str(), "", value,
                             sizeof(value), request[1].c_str());
    return Hex(value);
  }
  if (request.size() == 5 && request[0] == "write") {
    return WritePrivateProfileStringA(request[2].c_str(), request[3].c_str(),
                                      request[4].c_str(), request[1].c_str())
               ? "ok"
               : "failed";
  }
  return "bad-request";
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3)
    return 2;
  std::FILE* requests = std::fopen(argv[1], "rb");
  std::FILE* results = std::fopen(argv[2], "wb");
  if (!requests || !results)
    return 1;
  char line[4096];
  while (std::fgets(line, sizeof(line), requests)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    std::fprintf(results, "%s\n", Answer(SplitTabs(line)).c_str());
  }
  std::fclose(requests);
  std::fclose(results);
  return 0;
}
