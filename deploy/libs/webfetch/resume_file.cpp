// The resume file "vzmdata.dat": a 63-byte header, then the record count and fixed records of 5197
// bytes, all little-endian, written field by field.
#include <cstring>
#include <string>

#include "agent/core/crc32.h"
#include "agent/core/textconv.h"
#include "deploy/libs/webfetch/webfetch_internal.h"
#include "platform/base/files.h"
#include "platform/base/handles.h"
#include "platform/base/scope_guard.h"
#include "platform/base/textconv.h"

namespace webfetch {
namespace {

// Record layout: offsets of its fields.
constexpr size_t kFileNameAt = 0, kFileNameBytes = 520;
// The text fields follow each other without gaps: 520 + 4096 = 4616, and 4616 + 520 = 5136, where
// the time starts. Changing one size moves every later offset and makes existing files unreadable.
constexpr size_t kFolderAt = 520, kFolderBytes = 4096;
constexpr size_t kTempAt = 4616, kTempBytes = 520;
// Eight 16-bit values, so 16 bytes, ending at 5152.
constexpr size_t kTimeAt = 5136;
constexpr size_t kDownloadedAt = 5152, kLengthAt = 5156, kHeadCrcAt = 5160, kTailCrcAt = 5164;
constexpr size_t kHeadLengthAt = 5168, kTailLengthAt = 5172, kStateAt = 5176, kDropAt = 5180;
constexpr size_t kCrcAt = 59;   // of the header
// 6 + 53 = 59, where the checksum starts, so the maker text must fit in these 53 bytes.
constexpr size_t kMakerAt = 6;  // 53 bytes, zero-padded
// A head or tail check covers this much of a temporary file longer than twice as much.
constexpr uint32_t kCheckBytes = 100;

// Byte by byte, so neither the processor's byte order nor alignment matters: 0x01020304 is stored
// as 04 03 02 01.
void PutU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Each byte is widened to unsigned before shifting; as a plain int, a top byte of 0x80 or more
// would not fit after the shift by 24.
uint32_t GetU32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}
void PutU16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t GetU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// A text field: UTF-16LE, cut to leave room for its terminator, zero-padded.
void PutText(uint8_t* at, size_t fieldBytes, const std::wstring& text) {
  std::memset(at, 0, fieldBytes);
  std::string bytes;
  // The field is already zeroed, so a text that does not convert is stored as empty.
  if (!ConvertWideToUTF16LE(text, bytes)) return;
  // Two bytes are kept for the terminator, so a 520-byte field holds at most 259 UTF-16 units. The
  // mask keeps the length even and never splits a unit.
  std::memcpy(at, bytes.data(), std::min(bytes.size(), fieldBytes - 2) & ~size_t{1});
}
// Reads up to the first zero unit or the end of the field. A 520-byte field without a terminator
// gives 260 units, one more than IsBareFileName accepts, so such a temporary name makes the record
// unusable.
std::wstring GetText(const uint8_t* at, size_t fieldBytes) {
  size_t n = 0;
  while (n + 1 < fieldBytes && (at[n] != 0 || at[n + 1] != 0)) n += 2;
  std::wstring text;
  ConvertUTF16LEToWide(std::string_view(reinterpret_cast<const char*>(at), n), text);
  return text;
}

// The table is filled once, on first use, and the initialisation of a local static is thread-safe.
const uint32_t* CrcTable() {
  static const auto* table = [] {
    static uint32_t t[256];
    InitCrc32Table(t);
    return t;
  }();
  return table;
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool ResumeFilePath(std::wstring& path, int* error) {
  std::wstring folder;
  if (!DownloadFolder(folder)) {
    if (error != nullptr) *error = kNoFolder;
    return false;
  }
  path = folder + kResumeFileName;
  if (path.size() > MAX_PATH - 1) {
    if (error != nullptr) *error = kPathTooLong;
    return false;
  }
  return true;
}

// The whole file read into memory; the reader's error number on failure.
int ReadWholeFile(const std::wstring& path, std::string& bytes) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return kNoResumeFile;
  HANDLE file = CreateFileW(path.c_str(), FILE_GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kCannotOpen;
  ScopeGuard close([&] { CloseHandle(file); });
  LARGE_INTEGER size{};
  // The size is checked before memory is reserved. The cap also bounds what resize below can be
  // asked for.
  if (!GetFileSizeEx(file, &size) || size.QuadPart < 0 || size.QuadPart > static_cast<LONGLONG>(kMaxResumeFileBytes)) {
    return kCannotRead;
  }
  bytes.resize(static_cast<size_t>(size.QuadPart));
  size_t got = 0;
  while (got < bytes.size()) {
    DWORD n = 0;
    if (!ReadFile(file, bytes.data() + got, static_cast<DWORD>(bytes.size() - got), &n, nullptr)) return kCannotRead;
    // The file may shrink while it is read, as others may write to it. What was read is kept, and
    // ParseResumeFile judges it by its checksum.
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  return -1;
}

// The header's fields for a body.
void PutHeader(uint8_t* header, const uint8_t* body, size_t bodyBytes) {
  std::memset(header, 0, kHeaderBytes);
  std::memcpy(header, "VZUP", 4);
  header[4] = 1;
  header[5] = 0;
  std::memcpy(header + kMakerAt, kMaker, std::strlen(kMaker));
  PutU32(header + kCrcAt, Crc32Final(Crc32(body, bodyBytes)));
}

// Carries the data through RewriteFileW to the callbacks. The callbacks hand out pointers into
// bytes, so this object must outlive the RewriteFileW call. ReplaceWhole uses only bytes;
// ReplaceRecord also needs record and index.
struct Replacement {
  std::string bytes;
  ResumeRecord* record = nullptr;
  int index = -1;
};

// Ignores the old content, so a damaged file is replaced as well.
DWORD ReplaceWhole(const BYTE*, SIZE_T, const BYTE** out, SIZE_T* outBytes, void* context) {
  auto* r = static_cast<Replacement*>(context);
  *out = reinterpret_cast<const BYTE*>(r->bytes.data());
  *outBytes = r->bytes.size();
  return REWRITE_FILE_REPLACE;
}

// One record written at its index and the header's checksum made again, the rest left as it is.
DWORD ReplaceRecord(const BYTE* content, SIZE_T contentBytes, const BYTE** out, SIZE_T* outBytes, void* context) {
  auto* r = static_cast<Replacement*>(context);
  // The records start after the header and the 4-byte count: with a 63-byte header and 5197-byte
  // records, index 2 is at 63 + 4 + 10394 = 10461.
  const size_t at = kHeaderBytes + 4 + static_cast<size_t>(r->index) * kRecordBytes;
  // Refused when the file ends before this record's place, since filling the gap would invent
  // records.
  if (content == nullptr || contentBytes < at) {
    SetLastError(ERROR_INVALID_DATA);
    return REWRITE_FILE_REFUSE;
  }
  r->bytes.assign(reinterpret_cast<const char*>(content), contentBytes);
  if (r->bytes.size() < at + kRecordBytes) r->bytes.resize(at + kRecordBytes);
  auto* data = reinterpret_cast<uint8_t*>(r->bytes.data());
  EncodeRecord(*r->record, data + at);
  // Must follow EncodeRecord, because the checksum has to cover the new record.
  PutHeader(data, data + kHeaderBytes, r->bytes.size() - kHeaderBytes);
  *out = reinterpret_cast<const BYTE*>(r->bytes.data());
  *outBytes = r->bytes.size();
  return REWRITE_FILE_REPLACE;
}

}  // namespace

// Passing the previous value as crc continues a running checksum. Callers apply Crc32Final
// themselves, once, after the last piece.
uint32_t Crc32(const void* data, size_t bytes, uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (bytes > 0) {
    // The length goes to UpdateCrc32 as 32 bits, so larger data is fed in pieces of at most 1 GiB,
    // each continuing from the last.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes, 1u << 30));
    UpdateCrc32(CrcTable(), p, n, &crc);
    p += n;
    bytes -= n;
  }
  return crc;
}

// Keeps a name inside the download folder: separators and ".." could lead out of it, and a colon
// could name a drive or an alternate stream. Names read from the resume file must pass this before
// they are joined to a path.
bool IsBareFileName(const std::wstring& name) {
  return !name.empty() && name.size() <= MAX_PATH - 1 && name != L"." && name != L".." &&
         name.find_first_of(L"\\/:") == std::wstring::npos;
}

void EncodeRecord(const ResumeRecord& r, uint8_t* out) {
  // Clears the whole record first, so the bytes after the drop mark are zero and equal records
  // encode to equal bytes.
  std::memset(out, 0, kRecordBytes);
  PutText(out + kFileNameAt, kFileNameBytes, r.fileName);
  PutText(out + kFolderAt, kFolderBytes, r.urlFolder);
  PutText(out + kTempAt, kTempBytes, r.tempName);
  const SYSTEMTIME& t = r.lastModified;
  // This is the order of SYSTEMTIME's own members, with the day of the week before the day.
  // DecodeRecord fills the structure by position and depends on it.
  const WORD fields[8] = {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
  for (int i = 0; i < 8; ++i) PutU16(out + kTimeAt + 2 * i, fields[i]);
  PutU32(out + kDownloadedAt, r.downloaded);
  PutU32(out + kLengthAt, r.contentLength);
  PutU32(out + kHeadCrcAt, r.headCrc);
  PutU32(out + kTailCrcAt, r.tailCrc);
  PutU32(out + kHeadLengthAt, r.headLength);
  PutU32(out + kTailLengthAt, r.tailLength);
  PutU32(out + kStateAt, r.state);
  out[kDropAt] = r.dropMark;
}

// Takes the fields as they are, without judging them; users of the record check the temporary name
// themselves. The input must hold kRecordBytes.
ResumeRecord DecodeRecord(const uint8_t* in) {
  ResumeRecord r;
  r.fileName = GetText(in + kFileNameAt, kFileNameBytes);
  r.urlFolder = GetText(in + kFolderAt, kFolderBytes);
  r.tempName = GetText(in + kTempAt, kTempBytes);
  WORD f[8];
  for (int i = 0; i < 8; ++i) f[i] = GetU16(in + kTimeAt + 2 * i);
  r.lastModified = SYSTEMTIME{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
  r.downloaded = GetU32(in + kDownloadedAt);
  r.contentLength = GetU32(in + kLengthAt);
  r.headCrc = GetU32(in + kHeadCrcAt);
  r.tailCrc = GetU32(in + kTailCrcAt);
  r.headLength = GetU32(in + kHeadLengthAt);
  r.tailLength = GetU32(in + kTailLengthAt);
  r.state = GetU32(in + kStateAt);
  r.dropMark = in[kDropAt];
  return r;
}

std::string EncodeResumeFile(const RecordList& list) {
  uint32_t count = 0;
  // Counts by the same test the loop below uses to skip records. If the two differed, the buffer
  // would be too small or the count wrong.
  for (const auto& r : list) count += r.dropMark != 1 ? 1 : 0;
  std::string file(kHeaderBytes + 4 + size_t{count} * kRecordBytes, '\0');
  auto* data = reinterpret_cast<uint8_t*>(file.data());
  PutU32(data + kHeaderBytes, count);
  size_t at = kHeaderBytes + 4;
  for (const auto& r : list) {
    if (r.dropMark == 1) continue;
    EncodeRecord(r, data + at);
    at += kRecordBytes;
  }
  PutHeader(data, data + kHeaderBytes, file.size() - kHeaderBytes);
  return file;
}

// Checks from the outside in: size, magic, checksum, count. The other header bytes are not looked
// at, and bytes after the last record are accepted if the checksum covers them. The list stays
// empty on failure.
bool ParseResumeFile(const std::string& bytes, RecordList& list, int* error) {
  list.clear();
  auto fail = [error](int number) {
    if (error != nullptr) *error = number;
    return false;
  };
  if (bytes.size() < kHeaderBytes) return fail(kShortFile);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (std::memcmp(data, "VZUP", 4) != 0) return fail(kBadMagic);
  const size_t bodyBytes = bytes.size() - kHeaderBytes;
  if (bodyBytes == 0) return fail(kEmptyBody);
  const uint8_t* body = data + kHeaderBytes;
  if (Crc32Final(Crc32(body, bodyBytes)) != GetU32(data + kCrcAt)) return fail(kBadCrc);
  if (bodyBytes < 4) return fail(kBadCrc);
  const uint32_t count = GetU32(body);
  // A count the body cannot hold is damage, whatever its checksum says.
  if ((bodyBytes - 4) / kRecordBytes < count) return fail(kBadCrc);
  for (uint32_t i = 0; i < count; ++i) list.push_back(DecodeRecord(body + 4 + size_t{i} * kRecordBytes));
  return true;
}

// Reports why it failed but deletes nothing; the cleaning up is done by LookupRecord.
bool ReadRecordList(RecordList& list, int* error) {
  list.clear();
  std::wstring path;
  if (!ResumeFilePath(path, error)) return false;
  std::string bytes;
  if (const int rc = ReadWholeFile(path, bytes); rc >= 0) {
    if (error != nullptr) *error = rc;
    return false;
  }
  return ParseResumeFile(bytes, list, error);
}

bool RewriteResumeFile(const RecordList& list) {
  std::wstring path;
  if (!ResumeFilePath(path, nullptr)) return false;
  Replacement r;
  r.bytes = EncodeResumeFile(list);
  return RewriteFileW(path.c_str(), 0, kMaxResumeFileBytes, &ReplaceWhole, &r, nullptr) != FALSE;
}

// Notes checksums of the temporary file's start and end in the record, then writes that record
// alone into the resume file. The index is the record's position in the file, as LookupRecord
// returns it. The record in memory may already be changed when false is returned.
bool UpdateRecordInPlace(HANDLE tempFile, ResumeRecord& record, int index) {
  if (tempFile == INVALID_HANDLE_VALUE || tempFile == nullptr || index < 0) return false;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(tempFile, &size) || size.QuadPart < 0) return false;
  const uint64_t length = static_cast<uint64_t>(size.QuadPart);
  uint8_t head[2 * kCheckBytes];
  // A 500-byte file gets its head from bytes 0 to 99 and its tail from 400 to 499. At 200 bytes or
  // fewer, one checksum of the whole file serves as both, and both lengths are the file's size.
  if (length > 2 * kCheckBytes) {
    uint8_t tail[kCheckBytes];
    if (!ReadFileAt(tempFile, 0, head, kCheckBytes) || !ReadFileAt(tempFile, length - kCheckBytes, tail, kCheckBytes)) {
      return false;
    }
    record.headCrc = Crc32Final(Crc32(head, kCheckBytes));
    record.tailCrc = Crc32Final(Crc32(tail, kCheckBytes));
    record.headLength = record.tailLength = kCheckBytes;
  } else {
    const auto n = static_cast<uint32_t>(length);
    // An empty file is not read at all; it gets the checksum of no bytes and lengths of 0.
    if (n > 0 && !ReadFileAt(tempFile, 0, head, n)) return false;
    record.headCrc = record.tailCrc = Crc32Final(Crc32(head, n));
    record.headLength = record.tailLength = n;
  }
  std::wstring path;
  if (!ResumeFilePath(path, nullptr)) return false;
  Replacement r;
  r.record = &record;
  r.index = index;
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;  // never made anew here
  return RewriteFileW(path.c_str(), 0, kMaxResumeFileBytes, &ReplaceRecord, &r, nullptr) != FALSE;
}

// Returns the position of the first usable match, or -1. When the list cannot be read, the partial
// downloads have no record to resume from, so they are deleted along with the resume file.
int LookupRecord(const std::wstring& urlFolder, const std::wstring& fileName, RecordList& list, int* error) {
  int reason = kNoMatch;
  if (!ReadRecordList(list, &reason)) {
    CleanAfterUnreadable();
    if (error != nullptr) *error = reason;
    return -1;
  }
  int index = 0;
  for (const auto& r : list) {
    // A record whose temporary name is not a bare name of the folder could steer the library to
    // cut or delete a file elsewhere: it is never used.
    const bool usable = IsBareFileName(r.tempName);
    if (usable && SameText(r.fileName, fileName) && (!State().urlMatch || SameText(r.urlFolder, urlFolder))) {
      return index;
    }
    // Unusable records are counted too, so the index stays the record's true place in the file for
    // UpdateRecordInPlace.
    ++index;
  }
  if (error != nullptr) *error = kNoMatch;
  return -1;
}

void DeleteFolderFile(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  // DeleteFileW refuses a read-only file, so the attributes are reset first.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(path.c_str());
}

// Checks only the length of the joined path. The caller must have made sure that the name is a
// bare one.
bool FolderFile(const std::wstring& name, std::wstring& path) {
  std::wstring folder;
  if (!DownloadFolder(folder)) return false;
  path = folder + name;
  return path.size() <= MAX_PATH - 1;
}

void CleanAfterUnreadable() {
  std::wstring folder;
  if (!DownloadFolder(folder)) return;
  const std::wstring pattern = folder + L"dntmp*.*";
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    // In a do-while loop, continue goes to the condition, so the search still moves on to the next
    // entry.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::wstring path = folder + found.cFileName;
    if (path.size() <= MAX_PATH - 1) DeleteFolderFile(path);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::wstring resume;
  if (FolderFile(kResumeFileName, resume)) DeleteFolderFile(resume);
}

// Succeeds only if all the bytes are read; reaching the end of the file early is a failure. The
// file pointer is left after the bytes read, so a caller that goes on writing must set it again.
bool ReadFileAt(HANDLE file, uint64_t offset, uint8_t* out, uint32_t bytes) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
  uint32_t got = 0;
  while (got < bytes) {
    DWORD n = 0;
    if (!ReadFile(file, out + got, bytes - got, &n, nullptr) || n == 0) return false;
    got += n;
  }
  return true;
}

}  // namespace webfetch
