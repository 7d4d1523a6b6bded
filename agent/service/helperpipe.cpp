// The update helper's pipe request and the protection feature's trust calls.
#include "agent/service/helperpipe.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/base/module.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "platform/service/winsvc.h"

// Tells a helper process over a named pipe about changes of a service, and asks a separately
// installed DLL to trust this process for a while. A notice runs from NotifyUpdateHelper through
// BuildHelperBody to SendHelperPipeRequest, which has the header added and the body scrambled,
// then waits for the reply. The trust calls find the DLL through the registry, load it, make one
// call and unload it. Nothing is kept between calls except this time-out, which is read at each
// exchange.
DWORD g_dwHelperPipeTimeoutMs = UPDATE_HELPER_TIMEOUT_MS;

// Adds the bytes as unsigned values. The longest body SendHelperPipeRequest takes, 4096 bytes,
// sums to at most 1044480, so the signed result does not turn negative there.
int32_t ComputeByteSum(const BYTE* data, DWORD length) {
  if (data == nullptr) return 0;
  uint32_t sum = 0;
  for (DWORD i = 0; i < length; ++i) sum += data[i];
  return static_cast<int32_t>(sum);
}

// Swaps the two halves of each byte, then XORs it with the sum's low byte. With sum 0x105 the key
// is 0x05, and 0x41 becomes 0x14, then 0x11. A second pass does not undo this: the reverse is the
// XOR first, then the swap.
void ScrambleHelperBody(BYTE* data, DWORD length, int32_t sum) {
  if (data == nullptr) return;
  const BYTE key = static_cast<BYTE>(sum & 0xFF);
  for (DWORD i = 0; i < length; ++i) {
    const BYTE b = data[i];
    data[i] = static_cast<BYTE>(((b << 4) | (b >> 4)) & 0xFF) ^ key;
  }
}

namespace {
// Low byte first whatever the host's order: 525 (0x20D) is written as 0D 02 00 00.
void PutInt32(BYTE* out, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(v >> (8 * i));
}
}  // namespace

// Fixed layout of 525 bytes: the name in bytes 0 to 519, the action in 520 to 523, the flag in
// 524. With a non-zero flag the name is ignored, may be null, and its bytes stay zero.
bool BuildHelperBody(const wchar_t* serviceName, int32_t action, BYTE noNameFlag, BYTE body[UPDATE_HELPER_BODY_SIZE]) {
  if (serviceName == nullptr && noNameFlag == 0) return false;
  memset(body, 0, UPDATE_HELPER_BODY_SIZE);
  if (noNameFlag == 0) {
    // UTF-16LE, at most 259 units and the terminator; the rest of the 260 units stays zero.
    const size_t length = wcslen(serviceName);
    if (length >= 260) return false;
    if (length > 0) {
      const int bytes = WideCharToUTF16LE(serviceName, static_cast<int>(length), nullptr, 0);
      // One wchar_t may need two UTF-16 units, so the converted size is checked again: 259 units
      // are 518 bytes, which leaves bytes 518 and 519 for the terminator.
      if (bytes <= 0 || bytes / 2 >= 260) return false;
      if (WideCharToUTF16LE(serviceName, static_cast<int>(length), body, 518) != bytes) return false;
    }
  }
  PutInt32(body + 520, action);
  body[524] = noNameFlag;
  return true;
}

bool BuildHelperPipeRequest(int32_t requestType, BYTE* body, int32_t length, BYTE* out, DWORD outSize) {
  if (body == nullptr || length < 0 || outSize < UPDATE_HELPER_HEADER_SIZE + static_cast<DWORD>(length)) return false;
  // The sum has to be taken over the plain body, before scrambling: it goes into the header and
  // also supplies the key.
  const int32_t sum = ComputeByteSum(body, static_cast<DWORD>(length));
  PutInt32(out, requestType);
  PutInt32(out + 4, length);
  PutInt32(out + 8, sum);
  ScrambleHelperBody(body, static_cast<DWORD>(length), sum);
  memcpy(out + UPDATE_HELPER_HEADER_SIZE, body, static_cast<size_t>(length));
  return true;
}

// Returns the helper's reply, or 0 for bad arguments and a failed or empty exchange, so a reply of
// 0 looks like a failure. The body is left scrambled; a second attempt needs a freshly built one.
DWORD SendHelperPipeRequest(int32_t requestType, BYTE* body, int32_t length) {
  if (body == nullptr || length < 0 || length > 4096) return 0;
  std::vector<BYTE> request(UPDATE_HELPER_HEADER_SIZE + static_cast<size_t>(length));
  if (!BuildHelperPipeRequest(requestType, body, length, request.data(), static_cast<DWORD>(request.size()))) return 0;
  // One exchange: connect (waiting while the helper is busy), write header and body, read the
  // 4-byte reply. Every wait, the reply's included, ends after the time-out: a helper that takes
  // the request and never answers must not hold the service's command line.
  BYTE reply[4] = {};
  DWORD got = 0;
  if (!CallNamedPipeA(UPDATE_HELPER_PIPE_NAME, request.data(), static_cast<DWORD>(request.size()), reply, sizeof reply,
                      &got, g_dwHelperPipeTimeoutMs) ||
      got == 0) {
    return 0;
  }
  return static_cast<DWORD>(reply[0]) | static_cast<DWORD>(reply[1]) << 8 | static_cast<DWORD>(reply[2]) << 16 |
         static_cast<DWORD>(reply[3]) << 24;
}

DWORD NotifyUpdateHelper(const wchar_t* serviceName, int32_t action, BYTE noNameFlag) {
  BYTE body[UPDATE_HELPER_BODY_SIZE];
  if (!BuildHelperBody(serviceName, action, noNameFlag, body)) return 0;
  return SendHelperPipeRequest(UPDATE_HELPER_REQUEST_TYPE, body, UPDATE_HELPER_BODY_SIZE);
}

bool GetScannerFolder(char* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\SCANNER.EXE", 0,
                    KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  // One zeroed byte more than the query may fill, so a value stored without a terminator still
  // ends.
  std::vector<char> text(size + 1, '\0');
  DWORD bytes = size;
  DWORD type = 0;
  const LSTATUS rc = RegQueryValueExA(key, "Path", nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  const size_t length = strnlen(text.data(), size);
  const bool slash = length > 0 && text[length - 1] == '\\';
  // Counts the added backslash and the terminator: a 7-character folder without a trailing
  // backslash needs 9 bytes.
  if (length + (slash ? 0 : 1) + 1 > size) return false;
  memcpy(buffer, text.data(), length);
  if (!slash) buffer[length] = '\\';
  buffer[length + (slash ? 0 : 1)] = '\0';
  return true;
}

namespace {

typedef BYTE (*PFN_IS_PALISOR)();
typedef void (*PFN_TRUST)(ULONGLONG*);
typedef void (*PFN_UNTRUST)(ULONGLONG);

// Loads palstub.dll from the protection product's folder; null when it is not there.
HMODULE LoadPalisorStub() {
  char path[MAX_PATH] = {};
  if (!GetScannerFolder(path, MAX_PATH)) return nullptr;
  if (strlen(path) + strlen("palstub.dll") + 1 > MAX_PATH) return nullptr;
  strcat(path, "palstub.dll");
  return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Calls `operation` with the feature's module when the feature runs here and is installed.
template <class Call>
bool WithPalisor(const char* operation, Call call) {
  HMODULE module = LoadPalisorStub();
  if (module == nullptr) return false;
  auto supported = reinterpret_cast<PFN_IS_PALISOR>(GetProcAddress(module, "IsPalisorSupportedOS"));
  auto installed = reinterpret_cast<PFN_IS_PALISOR>(GetProcAddress(module, "IsPalisorInstalled"));
  FARPROC target = GetProcAddress(module, operation);
  if (supported == nullptr || installed == nullptr || target == nullptr) {
    FreeLibrary(module);
    return false;
  }
  // The result is true even when one of these checks says no and the call is skipped. The trust
  // value then keeps the 0 that Uninstall gave it, and UntrustServiceProcess turns 0 away.
  if (supported() == 1 && installed() == 1) call(target);
  FreeLibrary(module);
  return true;
}

}  // namespace

bool TrustServiceProcess(ULONGLONG* trustValue) {
  if (trustValue == nullptr) return false;
  return WithPalisor("TrustServiceProcessForEntity",
                     [trustValue](FARPROC f) { reinterpret_cast<PFN_TRUST>(f)(trustValue); });
}

bool UntrustServiceProcess(ULONGLONG trustValue) {
  if (trustValue == 0) return false;
  return WithPalisor("UntrustServiceProcessForEntity",
                     [trustValue](FARPROC f) { reinterpret_cast<PFN_UNTRUST>(f)(trustValue); });
}
