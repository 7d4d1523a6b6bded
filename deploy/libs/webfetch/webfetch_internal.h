// webfetch's parts, for its own files and its tests.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/http/wininet.h"
#include "platform/wintypes.h"

namespace webfetch {

// ---- Module state (one set per process) ----

struct ModuleState {
  DWORD lastError = 0;
  std::wstring updateKey;  // HKLM path of the product's update key; empty until first built
  bool updateKeyBuilt = false;
  std::wstring folderSetting;  // Setupdatepath's folder; empty: the default one
  bool folderRefused = false;  // Setupdatepath named a folder too long to use
  bool urlMatch = false;       // SetupdateURL: records match the URL folder too
  std::string queryKey;        // the scrambler's key, set by each send-and-receive
};
ModuleState& State();
void SetLastFailure(DWORD error);

// ---- The resume file ----

inline constexpr size_t kHeaderBytes = 63;
inline constexpr size_t kRecordBytes = 5197;
inline constexpr const wchar_t* kResumeFileName = L"vzmdata.dat";
inline constexpr const char* kMaker = "Norvale Technologies Pvt. Ltd.";
// The most of a resume file read into memory: thousands of records, far more than one a file.
inline constexpr size_t kMaxResumeFileBytes = 64u << 20;

struct ResumeRecord {
  std::wstring fileName;   // at most 259 characters
  std::wstring urlFolder;  // at most 2047
  std::wstring tempName;   // at most 259: a bare name in the download folder
  SYSTEMTIME lastModified{};
  uint32_t downloaded = 0;
  uint32_t contentLength = 0;
  uint32_t headCrc = 0;
  uint32_t tailCrc = 0;
  uint32_t headLength = 0;
  uint32_t tailLength = 0;
  uint32_t state = 0;  // 0 nothing kept, 1 whole body, 2 first `downloaded` bytes
  uint8_t dropMark = 0;
};
using RecordList = std::list<ResumeRecord>;

// Error numbers of the reader and the lookup.
enum ResumeError : int {
  kPathTooLong = 0,
  kNoResumeFile = 102,
  kNoFolder = 103,
  kCannotOpen = 104,
  kShortFile = 105,
  kBadMagic = 106,
  kEmptyBody = 107,
  kBadCrc = 108,
  kCannotRead = 111,
  kNoMemory = 112,
  kNoMatch = 113,
};

void EncodeRecord(const ResumeRecord& record, uint8_t* out);
ResumeRecord DecodeRecord(const uint8_t* in);
// The whole file of a list (records with the drop mark left out).
std::string EncodeResumeFile(const RecordList& list);

uint32_t Crc32(const void* data, size_t bytes, uint32_t crc = 0xFFFFFFFFu);
inline uint32_t Crc32Final(uint32_t crc) { return ~crc; }

// A temporary name is usable only as a bare file name of the download folder.
bool IsBareFileName(const std::wstring& name);

// The download folder with its trailing backslash (created, one level); false when it cannot be
// named or created.
bool DownloadFolder(std::wstring& folder);
// A file of the download folder; false when the folder fails or the path passes 259 characters.
bool FolderFile(const std::wstring& name, std::wstring& path);

// The records of a resume file's bytes; false with the reader's error number when it is damaged.
bool ParseResumeFile(const std::string& bytes, RecordList& list, int* error);
bool ReadRecordList(RecordList& list, int* error);
bool RewriteResumeFile(const RecordList& list);
// Writes `record` at `index` with fresh head and tail checks of the open temporary file.
bool UpdateRecordInPlace(HANDLE tempFile, ResumeRecord& record, int index);
// The first usable record for the name (and, with the URL-match flag, the folder); its index in
// the list, or -1 (with *error 113, or the reader's error after the folder was cleaned).
int LookupRecord(const std::wstring& urlFolder, const std::wstring& fileName, RecordList& list, int* error);
void CleanAfterUnreadable();
// Deletes a file of the download folder, its attributes reset first; a missing one is fine.
void DeleteFolderFile(const std::wstring& path);

// ---- URLs ----

struct UrlParts {
  std::wstring host;
  std::wstring path;  // decoded, with its query
  INTERNET_SCHEME scheme = INTERNET_SCHEME_UNKNOWN;
  INTERNET_PORT port = 0;
};
bool ParseUrl(const std::wstring& url, UrlParts& parts);
// The request path from the URL's ninth character; false for a URL of 8 characters or fewer.
bool RequestPath(const std::wstring& url, std::wstring& path);
std::wstring UrlFileName(const std::wstring& url);
std::wstring UrlFolder(const std::wstring& url);

// ---- The product folder and the resume switch ----

bool CFGetNorvalePathW(WCHAR* buffer, DWORD size);
bool ResumeSwitchOn();

// The dial-up guard: switches automatic dialling off for a while and back on after.
class DialUpGuard {
 public:
  void Apply();
  void Undo();
  ~DialUpGuard() { Undo(); }

 private:
  bool switched_ = false;
};

// ---- Handle objects ----

enum HandleKind : uint32_t { kSession = 1, kConnection = 2, kRequest = 3 };

struct InetObject {
  explicit InetObject(uint32_t k) : kind(k) {}
  uint32_t kind;
};

struct InetSession : InetObject {
  InetSession() : InetObject(kSession) {}
  HINTERNET handle = nullptr;
};

struct InetConnection : InetObject {
  InetConnection() : InetObject(kConnection) {}
  std::wstring host;
  HINTERNET handle = nullptr;
};

struct InetRequest : InetObject {
  InetRequest() : InetObject(kRequest) {}
  InetConnection* connection = nullptr;
  bool secure = false;
  std::wstring url, user, password, path, fileName, urlFolder;
  HINTERNET handle = nullptr;
  SYSTEMTIME lastModified{};
  bool timeKnown = false;
  uint32_t contentLength = 0;
  bool lengthKnown = false;
  HANDLE tempFile = INVALID_HANDLE_VALUE;
  uint32_t offset = 0;
  uint32_t openOffset = 0;  // bytes kept when the request was opened
  bool localData = false;
  uint32_t localState = 0;
  bool rangesUsable = false;
  bool remainderRequested = false;
  bool checksUsedStream = false;
  int recordIndex = -1;
  ResumeRecord record;
};

// Sends a request with the answer loop (200 wanted; one answer each to 401 and 407; at most 10
// sends). On failure the handle is closed and *handle is null.
bool SendWithRetries(HINTERNET handle, const std::wstring& user, const std::wstring& password, bool rangeRequest);
HINTERNET OpenHttpRequest(HINTERNET connection, const std::wstring& path, bool secure);
// A request for the bytes first..last of the body on the request's connection. The request's
// handle is closed first (so that its connection, when its answer was read out, carries this one);
// on success the new handle takes its place, on failure the request is left without one.
bool RangeRequest(InetRequest& request, uint32_t first, uint32_t last);
void* OpenConnection(const std::wstring& url, void** sessionOut, int accessFlag, const WCHAR* proxyServer,
                     WORD proxyPort, const WCHAR* user, const WCHAR* password);
void* OpenRequest(void* connection, const WCHAR* url, BOOL secure, const WCHAR* user, const WCHAR* password,
                  int resume);
bool ReadBody(InetRequest& request, void* buffer, DWORD size, DWORD* read);
bool QueryAvailable(InetRequest& request, DWORD* available, DWORD flags, DWORD_PTR context);
bool SaveRecord(InetRequest& request);
void CloseRequest(InetRequest* request, bool saveFirst);

// ---- The query scrambler ----

inline constexpr const char* kDefaultQueryKey = "N7QK2VX9RD4M8TB3WC6P";
// The three symbols after "A"-"Z", "a"-"z", "0"-"9": values 62, 63 and padding. None of them has
// a meaning in a URL's query ("=", "&", "+", "/", "?"), so a scrambled pair needs no escaping.
inline constexpr char kSymbol62 = '-';
inline constexpr char kSymbol63 = '_';
inline constexpr char kPadding = '.';

void SetQueryKey(const std::string& key);
// The query key: the "QueryKey" setting of HKLM\SOFTWARE\Norvale\WebFetch when it is 20 capital
// letters and digits, else the built-in value.
std::string ConfiguredQueryKey();
bool ScrambleText(const std::wstring& text, std::wstring& out);
bool UnscrambleText(const std::wstring& text, std::wstring& out);
bool ScramblePath(const std::wstring& path, std::wstring& out);

// Reads `bytes` at `offset` of an open file; false when they are not all there.
bool ReadFileAt(HANDLE file, uint64_t offset, uint8_t* out, uint32_t bytes);

}  // namespace webfetch

namespace webfetch {

// Runs an export's body; anything thrown (memory running out) gives the failure value.
template <class R, class Body>
R Guarded(R failure, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace webfetch
