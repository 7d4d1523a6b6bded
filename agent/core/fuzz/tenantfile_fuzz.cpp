// libFuzzer target for the tenant file "clagnt.dat". The first input byte picks what the rest is:
//  - a file's bytes (even): reading it never writes past the caller's buffer and gives a
//    terminated text;
//  - a JSON text (odd): enciphered, written and read back it is the same text; when it parses as
//    the installer's record, rewriting the file from that record and parsing it again gives the same
//    record, the record's members hold the record's values and every other member keeps its value;
//    a rewrite that fails leaves the file as it was.
// Nothing but the file's folder is written.
#include <json/json.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <set>
#include <string>

#include "agent/core/tenantinfo.h"
#include "comm/messages/include/jsontext.h"
#include "platform/base/textconv.h"
#include "platform/testing/fuzz/fuzzkit.h"

namespace {

constexpr wchar_t kPath[] = L"C:\\Program Files\\Vuzori\\Agent\\clagnt.dat";

std::string Folder() { return fuzzkit::Sysroot() + "/c/Program Files/Vuzori/Agent"; }
std::string HostFile() { return Folder() + "/clagnt.dat"; }

// The members the record writes; all others keep their file values.
const std::set<std::string> kWritten = {"tenantId",     "locale",      "validityPeriod", "password",
                                        "groupId",      "groupName",   "buildURL",       "clientInstallationPath",
                                        "isProxySet",   "proxyServer", "proxyPort",      "proxyUserName",
                                        "proxyPassword"};

bool SameRecord(const TENANT_CLIENT_INFO& a, const TENANT_CLIENT_INFO& b) {
  // A validity below one second is kept as 0 seconds, which reads back as no validity.
  const bool validity = a.llValiditySeconds == b.llValiditySeconds &&
                        (a.llValiditySeconds == 0 || a.bIsValidityPresent == b.bIsValidityPresent);
  return validity && std::strcmp(a.szTenantId, b.szTenantId) == 0 && a.bIsPasswordPresent == b.bIsPasswordPresent &&
         std::strcmp(a.szPassword, b.szPassword) == 0 && std::wcscmp(a.wszBuildURL, b.wszBuildURL) == 0 &&
         std::wcscmp(a.wszCdnURL, b.wszCdnURL) == 0 &&
         std::wcscmp(a.wszClientInstallationPath, b.wszClientInstallationPath) == 0 && a.bIsProxySet == b.bIsProxySet &&
         std::wcscmp(a.wszProxyServer, b.wszProxyServer) == 0 && a.wProxyPort == b.wProxyPort &&
         std::wcscmp(a.wszProxyUserName, b.wszProxyUserName) == 0 &&
         std::wcscmp(a.wszProxyPassword, b.wszProxyPassword) == 0 && std::strcmp(a.szGroupId, b.szGroupId) == 0 &&
         a.wClientDefaultHeartBeatInterval == b.wClientDefaultHeartBeatInterval &&
         std::strcmp(a.szLocale, b.szLocale) == 0 && a.bIsPTPEnable == b.bIsPTPEnable;
}

std::string ReadFileText() {
  char json[kTenantFileBufferSize] = {};
  FUZZ_CHECK(ReadTenantClientInfo(kPath, json, sizeof(json)), "a file the library wrote does not read");
  return json;
}

void CheckRawFile(const std::string& bytes, size_t outputSize) {
  fuzzkit::WriteHost(HostFile(), bytes);
  // Exactly the caller's size on the heap, so that AddressSanitizer sees a write past it.
  std::unique_ptr<char[]> output(new char[outputSize]);
  if (ReadTenantClientInfo(kPath, output.get(), static_cast<DWORD>(outputSize))) {
    FUZZ_CHECK(strnlen(output.get(), outputSize) < outputSize, "the text read has no terminator");
  }
}

// True when every text of the document (member names and string values) is Unicode. An escape such
// as "\udddd" (a lone surrogate) names no character: like bytes that are not UTF-8, the JSON writer
// puts U+FFFD in its place, so such a member keeps its meaning only where it is valid.
bool AllTextsAreUnicode(const Json::Value& value) {
  std::wstring wide;
  if (value.isString()) return plat::Utf8ToWide(value.asString(), wide);
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      if (!plat::Utf8ToWide(name, wide) || !AllTextsAreUnicode(value[name])) return false;
    }
  }
  if (value.isArray()) {
    for (const Json::Value& element : value) {
      if (!AllTextsAreUnicode(element)) return false;
    }
  }
  return true;
}

void CheckText(const std::string& text) {
  char encoded[kTenantFileBufferSize] = {};
  if (!EncryptEncodeTenantInfo(text.c_str(), encoded, sizeof(encoded))) return;
  FUZZ_CHECK(WriteTenantInfoFile(kPath, encoded, static_cast<DWORD>(std::strlen(encoded))), "write failed");
  const std::string plain = text.substr(0, std::strlen(text.c_str()));
  FUZZ_CHECK(ReadFileText() == plain, "enciphered and read back, the text changed");

  // Text that is not UTF-8 comes back from the JSON writer with U+FFFD in place of the bad bytes,
  // so such a file keeps its meaning only where it is valid; every writer of the file writes UTF-8.
  std::wstring wide;
  if (!plat::Utf8ToWide(plain, wide)) return;
  TENANT_CLIENT_INFO record;
  InitTenantClientInfo(&record);
  if (!ParseTenantClientInfo(plain.c_str(), &record)) return;
  const std::string before = fuzzkit::ReadHost(HostFile());
  if (!WriteTenantClientInfo(&record, kPath)) {
    FUZZ_CHECK(fuzzkit::ReadHost(HostFile()) == before, "a failed rewrite changed the file");
    return;
  }
  const std::string rewritten = ReadFileText();
  TENANT_CLIENT_INFO again;
  InitTenantClientInfo(&again);
  FUZZ_CHECK(ParseTenantClientInfo(rewritten.c_str(), &again), "the rewritten file does not parse");
  FUZZ_CHECK(SameRecord(record, again), "the rewritten file parses as another record");

  Json::Value old;
  Json::Value now;
  FUZZ_CHECK(ReadJsonText(plain, old) && ReadJsonText(rewritten, now), "tenant JSON does not read");
  if (!AllTextsAreUnicode(old)) return;
  for (const std::string& name : old.getMemberNames()) {
    if (kWritten.count(name) != 0) continue;
    FUZZ_CHECK(now.isMember(name) && now[name] == old[name], "member \"" + name + "\" lost or changed");
  }
  for (const std::string& name : now.getMemberNames()) {
    FUZZ_CHECK(kWritten.count(name) != 0 || old.isMember(name), "member \"" + name + "\" appeared");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit::Sysroot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 4096) return 0;
  fuzzkit::ResetFolder(Folder());
  const fuzzkit::WriteFence fence({Folder()});
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] & 1) {
    CheckText(rest);
  } else {
    CheckRawFile(rest, 1 + (data[1] * 8) % kTenantFileBufferSize);
  }
  return 0;
}
