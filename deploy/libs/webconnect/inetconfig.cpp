/*
 * Turns proxy settings into a fixed-size byte image and back, and keeps that image in a file,
 * either plain or encrypted through the data protection API. Saving encodes the settings first and
 * then picks the form by whether there is a password. Loading tells the two forms apart by file
 * size alone, so the plain size must never match a sealed one. Image and file buffers are wiped
 * once a load or save has used them.
 */
#include "deploy/libs/webconnect/inetconfig.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "deploy/libs/filestub/filestub.h"
#include "platform/base/textconv.h"
#include "platform/crypto/dataprotect.h"
#include "platform/security/security.h"

namespace webconnect {

namespace {

// Equal constants: a zero unit scrambles to zero, so a record without a password stays zeros.
constexpr uint16_t kScrambleAdd = 0x5C3A;
constexpr uint16_t kScrambleXor = 0x5C3A;
constexpr size_t kPasswordUnits = INET_CONFIG_TEXT_BYTES / 2;
constexpr DWORD kMaxConfigFileBytes = 64 * 1024;
constexpr int kOpenRead = FS_O_BINARY;
constexpr int kOpenWrite = FS_O_BINARY | FS_O_CREAT | FS_O_RDWR;
constexpr int kShare = FS_S_IREAD | FS_S_IWRITE;

// A plain memset on a buffer that is about to die may be optimised away; explicit_bzero is not.
// The test lets callers pass an empty vector, whose data pointer may be null.
void Wipe(void* data, size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

// The first conversion only measures, so a text that does not fit is refused while the field is
// still all zeros. The limit is counted in UTF-16 units: a character outside the basic plane takes
// two of the 259.
bool PutText(const std::wstring& text, BYTE* field) {
  std::memset(field, 0, INET_CONFIG_TEXT_BYTES);
  if (text.empty()) return true;
  const int bytes = WideCharToUTF16LE(text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  if (bytes <= 0 || static_cast<size_t>(bytes) > kRecordTextChars * 2) return false;
  return WideCharToUTF16LE(text.c_str(), static_cast<int>(text.size()), field, bytes) == bytes;
}

// A field's text: up to its terminator, and never past 259 characters (the last unit of a field
// is its terminator's place, whatever a damaged file holds there).
std::string::size_type TextBytes(const BYTE* field, size_t bytes) {
  // Both bytes must be zero to end the text, since a Latin letter already has a zero high byte. In
  // a 520-byte field the last unit tested starts at 516, so the result is at most 518.
  size_t length = 0;
  while (length + 2 < bytes && (field[length] != 0 || field[length + 1] != 0)) length += 2;
  return length;
}

std::wstring GetText(const BYTE* field, size_t bytes) {
  const size_t length = TextBytes(field, bytes);
  if (length == 0) return {};
  // One wchar_t per byte is twice what the units can need; the text is then cut to the count the
  // converter returns.
  std::wstring text(length, L'\0');
  const int chars = UTF16LEToWideChar(field, static_cast<int>(length), text.data(), static_cast<int>(text.size()));
  text.resize(chars > 0 ? static_cast<size_t>(chars) : 0);
  return text;
}

template <class F>
void ForEachPasswordUnit(InetConfigRecord& record, F change) {
  BYTE* area = record.bytes + INET_CONFIG_PASSWORD;
  for (size_t i = 0; i < kPasswordUnits; ++i) {
    // Units are put together low byte first, whatever the host's byte order. All 260 are changed,
    // including the terminator and the padding behind it.
    uint16_t unit = static_cast<uint16_t>(area[2 * i] | (area[2 * i + 1] << 8));
    unit = change(unit);
    area[2 * i] = static_cast<BYTE>(unit & 0xFF);
    area[2 * i + 1] = static_cast<BYTE>(unit >> 8);
  }
}

// The whole file, at most kMaxConfigFileBytes.
bool ReadWhole(const std::string& path, std::vector<BYTE>& bytes, bool& missing) {
  HANDLE file = my_open_create(path.c_str(), kOpenRead, kShare);
  missing = file == INVALID_HANDLE_VALUE;
  if (missing) return false;
  const DWORD size = my_filelength(file);
  // The size is checked before the buffer is allocated. An empty file passes here with an empty
  // vector, and LoadConfigFile turns it down as too short.
  bool ok = size != 0xFFFFFFFFu && size <= kMaxConfigFileBytes;
  if (ok) {
    bytes.assign(size, 0);
    ok = size == 0 || my_read(file, bytes.data(), size) == size;
  }
  my_close(file);
  return ok;
}

bool WriteWhole(const std::string& path, const BYTE* bytes, DWORD size) {
  HANDLE file = my_open_create(path.c_str(), kOpenWrite, kShare);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = my_lseek(file, 0, 0) == 0 && my_write(file, bytes, size) == size;
  // A sealed record is longer than a plain one: nothing of a longer older file may stay behind.
  if (ok) my_chsize(file, static_cast<LONG>(size));
  // The cut is judged by the length the file ends up with, not by what my_chsize returned.
  ok = ok && my_filelength(file) == size;
  my_close(file);
  return ok;
}

bool Unseal(const std::vector<BYTE>& sealed, InetConfigRecord& record) {
  DATA_BLOB in{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
  DATA_BLOB out{0, nullptr};
  // With UI forbidden the call fails instead of prompting. A blob that opens to any other length
  // than one record is refused and leaves `record` as it was.
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return false;
  const bool ok = out.cbData == INET_CONFIG_RECORD_SIZE;
  if (ok) std::memcpy(record.bytes, out.pbData, INET_CONFIG_RECORD_SIZE);
  // The opened blob holds the password in the clear, so it is wiped before its memory, which the
  // caller owns, is freed.
  Wipe(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return ok;
}

}  // namespace

void InetConfig::Clear() {
  useProxy = 0;
  type = 0;
  port = 0;
  server.clear();
  user.clear();
  // The wipe must come before clear(), which only resets the length and may leave the characters
  // in the buffer. The destructor relies on this too.
  Wipe(password.data(), password.size() * sizeof(wchar_t));
  password.clear();
}

bool EncodeRecord(const InetConfig& config, InetConfigRecord& record) {
  std::memset(record.bytes, 0, sizeof record.bytes);
  record.bytes[INET_CONFIG_USE_PROXY] = config.useProxy;
  record.bytes[INET_CONFIG_TYPE] = config.type;
  // Low byte first: 8081 is 0x1F91 and is stored as 91 1F.
  record.bytes[INET_CONFIG_PORT] = static_cast<BYTE>(config.port & 0xFF);
  record.bytes[INET_CONFIG_PORT + 1] = static_cast<BYTE>(config.port >> 8);
  if (PutText(config.server, record.bytes + INET_CONFIG_SERVER) &&
      PutText(config.user, record.bytes + INET_CONFIG_USER) &&
      PutText(config.password, record.bytes + INET_CONFIG_PASSWORD)) {
    return true;
  }
  Wipe(record.bytes, sizeof record.bytes);
  return false;
}

void DecodeRecord(const InetConfigRecord& record, InetConfig& config) {
  config.Clear();
  config.useProxy = record.bytes[INET_CONFIG_USE_PROXY];
  config.type = record.bytes[INET_CONFIG_TYPE];
  config.port = static_cast<WORD>(record.bytes[INET_CONFIG_PORT] | (record.bytes[INET_CONFIG_PORT + 1] << 8));
  config.server = GetText(record.bytes + INET_CONFIG_SERVER, INET_CONFIG_TEXT_BYTES);
  config.user = GetText(record.bytes + INET_CONFIG_USER, INET_CONFIG_TEXT_BYTES);
  config.password = GetText(record.bytes + INET_CONFIG_PASSWORD, INET_CONFIG_TEXT_BYTES);
}

void ScramblePassword(InetConfigRecord& record) {
  // Worked on one unit: 0x0070 + 0x5C3A = 0x5CAA, and 0x5CAA ^ 0x5C3A = 0x0090. The cast keeps the
  // sum within 16 bits.
  ForEachPasswordUnit(record, [](uint16_t u) { return static_cast<uint16_t>((u + kScrambleAdd) ^ kScrambleXor); });
}

void UnscramblePassword(InetConfigRecord& record) {
  // Undoes the two steps in reverse order: 0x0090 ^ 0x5C3A = 0x5CAA, minus 0x5C3A gives 0x0070
  // again.
  ForEachPasswordUnit(record, [](uint16_t u) { return static_cast<uint16_t>((u ^ kScrambleXor) - kScrambleAdd); });
}

bool LoadConfigFile(const std::string& path, InetConfig& config) {
  config.Clear();
  InetConfigRecord record{};
  std::vector<BYTE> bytes;
  bool missing = false;
  if (!ReadWhole(path, bytes, missing)) {
    // A file that opens but cannot be read whole is left as it is; only a failed open leads to
    // creating one.
    if (!missing) return false;
    // First start: the file is made holding the cleared record.
    return WriteWhole(path, record.bytes, INET_CONFIG_RECORD_SIZE);
  }
  bool ok = false;
  if (bytes.size() == INET_CONFIG_RECORD_SIZE) {
    std::memcpy(record.bytes, bytes.data(), INET_CONFIG_RECORD_SIZE);
    // The type byte is outside the scrambled area, so it can be trusted to choose before the
    // password is decoded. A sealed image holds the password unscrambled and skips this step.
    if (record.bytes[INET_CONFIG_TYPE] != kTypeSocks5) UnscramblePassword(record);
    ok = true;
  } else if (bytes.size() > INET_CONFIG_RECORD_SIZE) {
    ok = Unseal(bytes, record);
  }
  if (ok) DecodeRecord(record, config);
  Wipe(bytes.data(), bytes.size());
  Wipe(record.bytes, sizeof record.bytes);
  return ok;
}

bool SaveConfigFile(const std::string& path, const InetConfig& config) {
  InetConfigRecord record{};
  // A text that is too long ends the save here, before the existing file is touched.
  if (!EncodeRecord(config, record)) return false;
  bool ok = false;
  if (config.password.empty()) {
    if (record.bytes[INET_CONFIG_TYPE] != kTypeSocks5) ScramblePassword(record);
    ok = WriteWhole(path, record.bytes, INET_CONFIG_RECORD_SIZE);
  } else {
    DATA_BLOB in{INET_CONFIG_RECORD_SIZE, record.bytes};
    DATA_BLOB out{0, nullptr};
    // Machine scope lets other accounts on the same machine open the file. The output is
    // ciphertext, so it is freed without a wipe.
    if (CryptProtectData(&in, L"inet.cfg", nullptr, nullptr, nullptr,
                         CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      ok = WriteWhole(path, out.pbData, out.cbData);
      LocalFree(out.pbData);
    }
  }
  Wipe(record.bytes, sizeof record.bytes);
  return ok;
}

}  // namespace webconnect
