// Connections, requests, the check of a kept partial file and reading a body into the temporary
// file of its resume record.
#include <cstdio>
#include <memory>
#include <string>

#include "agent/core/advsetting.h"
#include "deploy/libs/webfetch/webfetch.h"
#include "deploy/libs/webfetch/webfetch_internal.h"
#include "platform/base/files.h"
#include "platform/base/handles.h"
#include "platform/base/scope_guard.h"
#include "platform/base/textconv.h"
#include "platform/base/time.h"

namespace webfetch {
namespace {

constexpr DWORD kTimeoutMs = 120000;
constexpr int kMaxSends = 10;
// Also the size of the stack buffers in both checks, so a length is compared with it before it is
// used to read.
constexpr uint32_t kMaxCheckBytes = 200;
constexpr DWORD kCredentialChars = 260;

bool FailWithSystemError() {
  SetLastFailure(GetLastError());
  return false;
}

// Zero-pads the text to at least 260 characters, because the length passed is 260 whatever the
// text's own. OpenRequest admits at most 259 characters, so the terminator falls within that
// length.
bool SetTextOption(HINTERNET handle, DWORD option, const std::wstring& text) {
  std::wstring buffer = text;
  buffer.resize(std::max<size_t>(buffer.size() + 1, kCredentialChars), L'\0');
  return InternetSetOptionW(handle, option, buffer.data(), kCredentialChars) != FALSE;
}

DWORD StatusOf(HINTERNET handle) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!HttpQueryInfoW(handle, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) return 0;
  return status;
}

bool AnnouncesRanges(HINTERNET handle) {
  wchar_t text[64] = {};
  DWORD size = sizeof text;
  return HttpQueryInfoW(handle, HTTP_QUERY_ACCEPT_RANGES, text, &size, nullptr) &&
         CompareStringOrdinal(text, -1, L"bytes", -1, TRUE) == CSTR_EQUAL;
}

// Reads until `bytes` have come or the server sends no more.
bool ReadExactly(HINTERNET handle, uint8_t* out, uint32_t bytes, uint32_t& got) {
  // A short body is still a success here, so callers compare `got` with what they wanted; false
  // means that a read failed.
  got = 0;
  while (got < bytes) {
    DWORD n = 0;
    if (!InternetReadFile(handle, out + got, bytes - got, &n)) return FailWithSystemError();
    if (n == 0) break;
    got += n;
  }
  return true;
}

// Leaves the file position just after the written bytes. ReadBody takes that position as the
// caller's place in the body, so bytes handed out from the network are not served again from the
// file.
bool WriteFileAt(HANDLE file, uint64_t offset, const void* data, DWORD bytes) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  DWORD written = 0;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && WriteFile(file, data, bytes, &written, nullptr) &&
         written == bytes;
}

// A mismatch makes TakeUpRecord start the download over; a network failure makes it give up before
// it rewrites the record file, so the kept bytes can be tried again later.
enum class Check { kConfirmed, kMismatch, kNetworkFailure };

// Whether the answer at hand is exactly the `length` bytes asked for (and so small).
bool AnswerIsExactly(HINTERNET handle, uint32_t length) {
  DWORD announced = 0;
  DWORD size = sizeof announced;
  return StatusOf(handle) == HTTP_STATUS_PARTIAL_CONTENT &&
         HttpQueryInfoW(handle, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &announced, &size, nullptr) &&
         announced == length;
}

// One end of the body against its CRC, asked for as exactly the bytes compared.
Check CheckRemote(InetRequest& request, uint32_t first, uint32_t length, uint32_t crc) {
  if (length > kMaxCheckBytes) return Check::kMismatch;
  // Set before the request goes out, because RangeRequest closes the opening answer even if the
  // new one fails. RequestRemainder reads it to know that the body needs a request of its own.
  request.checksUsedStream = true;
  if (!RangeRequest(request, first, first + length - 1)) return Check::kNetworkFailure;
  uint8_t bytes[kMaxCheckBytes];
  uint32_t got = 0;
  if (!ReadExactly(request.handle, bytes, length, got)) return Check::kNetworkFailure;
  // A small answer is read to its end, so that its connection can carry the next request; a
  // larger one (a server that ignored the range) is left unread and its connection closed.
  if (got == length && AnswerIsExactly(request.handle, length)) {
    uint8_t end = 0;
    DWORD n = 0;
    InternetReadFile(request.handle, &end, 1, &n);
  }
  return got == length && Crc32Final(Crc32(bytes, length)) == crc ? Check::kConfirmed : Check::kMismatch;
}

bool CheckLocal(const ResumeRecord& r, const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), FILE_GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ScopeGuard close([&] { CloseHandle(file); });
  uint8_t bytes[kMaxCheckBytes];
  if (r.headLength != 0 &&
      (!ReadFileAt(file, 0, bytes, r.headLength) || Crc32Final(Crc32(bytes, r.headLength)) != r.headCrc)) {
    return false;
  }
  // A file shorter than the record claims is refused; a longer one passes, and TakeUpRecord cuts
  // the excess.
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || static_cast<uint64_t>(size.QuadPart) < r.downloaded) return false;
  // With 1000 bytes downloaded and a tail of 100, the tail is read at 900, ending at the recorded
  // count and not at the file's end.
  return r.tailLength == 0 || (ReadFileAt(file, r.downloaded - r.tailLength, bytes, r.tailLength) &&
                               Crc32Final(Crc32(bytes, r.tailLength)) == r.tailCrc);
}

// Whether the kept partial file still belongs to the body the server announces.
Check CheckPartialFile(InetRequest& request, const ResumeRecord& r, bool& noFolder) {
  // The cheap comparisons come first, then the server's two ends, then the local file. Server and
  // file are each held against the same recorded CRCs, which ties them to each other without
  // fetching the body.
  if (request.contentLength != r.contentLength) return Check::kMismatch;
  // The bounds keep the check buffers from overrunning and `downloaded - tailLength` from wrapping
  // below zero.
  if (r.headLength > kMaxCheckBytes || r.tailLength > kMaxCheckBytes || r.tailLength > r.downloaded ||
      r.headLength > r.downloaded) {
    return Check::kMismatch;
  }
  if (r.headLength != 0) {
    if (const Check c = CheckRemote(request, 0, r.headLength, r.headCrc); c != Check::kConfirmed) return c;
  }
  if (r.tailLength != 0) {
    const Check c = CheckRemote(request, r.downloaded - r.tailLength, r.tailLength, r.tailCrc);
    if (c != Check::kConfirmed) return c;
  }
  std::wstring path;
  if (!FolderFile(r.tempName, path)) {
    noFolder = true;
    return Check::kNetworkFailure;
  }
  return CheckLocal(r, path) ? Check::kConfirmed : Check::kMismatch;
}

// The record's position in the file as the list is written (records with the drop mark left out).
int WrittenIndex(const RecordList& list, RecordList::const_iterator at) {
  int index = 0;
  // With the middle one of three records marked 1, the third is at index 1. UpdateRecordInPlace is
  // given this index, so it must follow the written file and not the list in memory.
  for (auto it = list.begin(); it != at; ++it) index += it->dropMark != 1 ? 1 : 0;
  return index;
}

bool NewTempName(const std::wstring& folder, std::wstring& name) {
  // Names come from the UTC time, 09:05:03.007 giving "dntmp09050307.dat". A name already taken
  // costs a millisecond's wait for the next one, ten tries in all; a path over 259 characters
  // fails at once, as another time would not shorten it.
  for (int attempt = 0; attempt < 10; ++attempt) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    wchar_t text[32];
    std::swprintf(text, 32, L"dntmp%02d%02d%02d%02d.dat", now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    name = text;
    if ((folder + name).size() > MAX_PATH - 1) return false;
    if (GetFileAttributesW((folder + name).c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    Sleep(1);
  }
  return false;
}

HANDLE OpenTempFile(const std::wstring& path, DWORD disposition) {
  return CreateFileW(path.c_str(), FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Step 6 of opening: the kept record, checked and taken up.
bool TakeUpRecord(InetRequest& request, RecordList& list, int found) {
  auto it = std::next(list.begin(), found);
  ResumeRecord& r = *it;
  // State 0 means that nothing kept may be used, 1 that the whole body is kept, 2 that a part is.
  // Without ranges neither the checks nor the remainder could be asked for, so even a complete
  // file is fetched anew.
  if (!request.rangesUsable) r.state = 0;
  if (r.state != 0) {
    bool noFolder = false;
    const Check check = CheckPartialFile(request, r, noFolder);
    if (check == Check::kNetworkFailure) return false;
    if (check == Check::kMismatch) r.state = 0;
  }
  std::wstring path;
  if (!FolderFile(r.tempName, path)) return false;
  request.tempFile = OpenTempFile(path, r.state != 0 ? OPEN_EXISTING : CREATE_ALWAYS);
  if (request.tempFile == INVALID_HANDLE_VALUE) return false;
  if (r.state != 0) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(request.tempFile, &size)) return false;
    // Bytes past the recorded count were not checked. With 1000 recorded and 1200 in the file the
    // last 200 go; otherwise ReadBody, which reads a complete file to its end, would hand them
    // out.
    if (static_cast<uint64_t>(size.QuadPart) > r.downloaded) {
      LARGE_INTEGER cut{};
      cut.QuadPart = r.downloaded;
      if (!SetFilePointerEx(request.tempFile, cut, nullptr, FILE_BEGIN) || !SetEndOfFile(request.tempFile)) {
        return false;
      }
    }
    // The caller reads the body from its first byte, kept part included, so the file position
    // starts at 0.
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(request.tempFile, start, nullptr, FILE_BEGIN)) return false;
  } else {
    r.downloaded = r.headCrc = r.tailCrc = r.headLength = r.tailLength = 0;
  }
  // `offset` moves on with the download; `openOffset` stays, telling RequestRemainder that the
  // opening answer, which starts at byte 0, does not continue the kept bytes.
  request.localData = r.state != 0;
  request.localState = r.state;
  request.offset = r.downloaded;
  request.openOffset = r.downloaded;
  r.urlFolder = request.urlFolder;
  r.lastModified = request.lastModified;
  r.contentLength = request.contentLength;
  // Cleared before the rewrite: a record with the drop mark is left out of the file and would have
  // no index to update.
  r.dropMark = 0;
  if (!RewriteResumeFile(list)) return false;
  request.record = r;
  request.recordIndex = WrittenIndex(list, it);
  return true;
}

// Step 7: a new record and temporary file.
bool NewRecord(InetRequest& request) {
  std::wstring folder;
  std::wstring name;
  if (!DownloadFolder(folder) || !NewTempName(folder, name)) return false;
  // CREATE_NEW fails if the name was taken since NewTempName looked, so another download's file is
  // not overwritten.
  request.tempFile = OpenTempFile(folder + name, CREATE_NEW);
  if (request.tempFile == INVALID_HANDLE_VALUE) return false;
  RecordList list;
  ReadRecordList(list, nullptr);
  ResumeRecord r;
  r.tempName = name;
  r.urlFolder = request.urlFolder;
  r.fileName = request.fileName;
  r.lastModified = request.lastModified;
  r.contentLength = request.contentLength;
  list.push_back(r);
  if (!RewriteResumeFile(list)) return false;
  request.record = r;
  request.recordIndex = WrittenIndex(list, std::prev(list.end()));
  return true;
}

bool ReadHeaders(InetRequest& request) {
  DWORD size = sizeof request.lastModified;
  request.timeKnown = HttpQueryInfoW(request.handle, HTTP_QUERY_LAST_MODIFIED | HTTP_QUERY_FLAG_SYSTEMTIME,
                                     &request.lastModified, &size, nullptr) != FALSE;
  if (!request.timeKnown) {
    SetLastFailure(GetLastError());
    request.lastModified = SYSTEMTIME{};
  }
  DWORD length = 0;
  size = sizeof length;
  if (HttpQueryInfoW(request.handle, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size, nullptr)) {
    request.contentLength = length;
    request.lengthKnown = true;
    return true;
  }
  // Only an absent Content-Length is accepted, as in a chunked answer; another query error fails
  // the open.
  if (GetLastError() != static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND)) return FailWithSystemError();
  request.contentLength = 0;
  request.lengthKnown = false;
  // Overrides what OpenRequest found: without a total, the remainder's last byte cannot be named,
  // and a download of unknown length starts over.
  request.rangesUsable = false;
  return true;
}

bool Fits(const std::wstring& text, size_t chars) { return text.size() <= chars; }

// The end of the body: what is kept becomes final, and the record says so.
bool EndOfBody(InetRequest& request) {
  request.localData = true;
  // Without Content-Length the server's end of data is the only measure, so the bytes received
  // become the total. With it, an early end leaves the record partial: 400 of 1000 stays at state
  // 2 for a later open to resume.
  if (!request.lengthKnown) {
    request.contentLength = request.offset;
    request.record.contentLength = request.offset;
    request.localState = 1;
  } else if (request.contentLength == request.offset) {
    request.localState = 1;
  }
  request.record.downloaded = request.offset;
  request.record.state = request.localState;
  return SaveRecord(request);
}

// A kept record that cannot go on: nothing of it is used again.
void ForgetProgress(InetRequest& request) {
  // Afterwards `localData` is set with state 0, which ReadBody and QueryAvailable refuse at once:
  // this request is finished, and the next open finds a record that starts over.
  request.record.downloaded = 0;
  request.record.state = 0;
  request.localState = 0;
  if (request.tempFile != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER start{};
    SetFilePointerEx(request.tempFile, start, nullptr, FILE_BEGIN);
    SetEndOfFile(request.tempFile);
  }
  SaveRecord(request);
}

// Once the kept bytes are served, the rest of the body is asked for when the request's stream does
// not continue them: the checks took it over, or bytes were kept when the request was opened.
bool RequestRemainder(InetRequest& request) {
  // The opening answer is still good when nothing was kept and no check replaced it. A failed
  // check leaves offset 0 but has closed that answer, so then the whole body is requested again.
  if (!request.rangesUsable || request.remainderRequested || (!request.checksUsedStream && request.openOffset == 0)) {
    return true;
  }
  // 400 bytes kept of 1000 ask for 400 to 999. At offset 0 a plain 200 answer is as good as a 206,
  // so the status is tested only beyond it.
  if (!RangeRequest(request, request.offset, request.contentLength - 1)) return false;
  request.remainderRequested = true;
  // A server that ignores the range sends the whole body again: it cannot follow the kept bytes.
  if (request.offset > 0 && StatusOf(request.handle) != HTTP_STATUS_PARTIAL_CONTENT) {
    SetLastFailure(StatusOf(request.handle));
    ForgetProgress(request);
    return false;
  }
  return true;
}

// The body's next bytes from the network, kept in the temporary file at the offset.
bool ReadFromNetwork(InetRequest& request, void* buffer, DWORD size, DWORD* read) {
  if (!RequestRemainder(request)) return false;
  DWORD n = 0;
  if (!InternetReadFile(request.handle, buffer, size, &n)) {
    SetLastFailure(GetLastError());
    request.record.downloaded = request.offset;
    request.record.state = request.localState;
    SaveRecord(request);
    return false;
  }
  if (n == 0) return EndOfBody(request);
  // Lengths are 32 bits: a body that grows past them cannot be kept.
  if (uint64_t{request.offset} + n > 0xFFFFFFFFull ||
      (request.lengthKnown && request.offset + n > request.contentLength)) {
    // The first test is made in 64 bits and ends the condition, so the 32-bit sum in the second
    // cannot wrap. With a length of 1000 and offset 900, a read of 200 is refused before it
    // reaches the file.
    SetLastFailure(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    return false;
  }
  // Written first, counted after: `offset` must not cover bytes that the file lacks, since a later
  // open continues from it.
  if (!WriteFileAt(request.tempFile, request.offset, buffer, n)) return false;
  request.offset += n;
  if (!request.localData) {
    request.localData = true;
    request.localState = 2;
  }
  if (request.lengthKnown && request.offset == request.contentLength) request.localState = 1;
  // Only the copy in memory follows each read; it is stored when the body ends, a read fails or
  // CloseRequest is told to save.
  request.record.downloaded = request.offset;
  request.record.state = request.localState;
  *read = n;
  return true;
}

}  // namespace

HINTERNET OpenHttpRequest(HINTERNET connection, const std::wstring& path, bool secure) {
  const wchar_t* accept[] = {L"*/*", nullptr};
  // The cache is kept out so that the checks compare the server's present bytes; the kept
  // connection lets range requests follow one another without a new handshake.
  DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION;
  if (secure) flags |= INTERNET_FLAG_SECURE;
  HINTERNET handle = HttpOpenRequestW(connection, L"GET", path.c_str(), nullptr, nullptr, accept, flags, 0);
  if (handle == nullptr) {
    SetLastFailure(GetLastError());
    return nullptr;
  }
  // Beside the system's store, the CA file the agent's settings name (for a server of its own PKI).
  std::wstring caFile;
  if (secure && ReadAdvancedSetting(L"servercafile", caFile)) {
    InternetSetOptionW(handle, INTERNET_OPTION_CA_FILE, caFile.data(), static_cast<DWORD>(caFile.size()));
  }
  return handle;
}

// Server and proxy may each ask for credentials once, and both get the same user and password. A
// second 401 or 407 is final, so at most three sends happen, within kMaxSends.
bool SendWithRetries(HINTERNET handle, const std::wstring& user, const std::wstring& password, bool rangeRequest) {
  bool answered401 = false;
  bool answered407 = false;
  for (int sends = 0; sends < kMaxSends; ++sends) {
    if (!HttpSendRequestW(handle, nullptr, 0, nullptr, 0)) return FailWithSystemError();
    const DWORD status = StatusOf(handle);
    // A range request may also be answered with 200 by a server that ignores ranges; callers that
    // need the range test the status or the length themselves.
    if (status == HTTP_STATUS_OK || (rangeRequest && status == HTTP_STATUS_PARTIAL_CONTENT)) return true;
    if (status == HTTP_STATUS_DENIED && !answered401) {
      answered401 = true;
      if (!SetTextOption(handle, INTERNET_OPTION_USERNAME, user) ||
          !SetTextOption(handle, INTERNET_OPTION_PASSWORD, password)) {
        return FailWithSystemError();
      }
      continue;
    }
    if (status == HTTP_STATUS_PROXY_AUTH_REQ && !answered407) {
      answered407 = true;
      if (!SetTextOption(handle, INTERNET_OPTION_PROXY_USERNAME, user) ||
          !SetTextOption(handle, INTERNET_OPTION_PROXY_PASSWORD, password)) {
        return FailWithSystemError();
      }
      continue;
    }
    SetLastFailure(status);
    return false;
  }
  return false;
}

bool RangeRequest(InetRequest& request, uint32_t first, uint32_t last) {
  // `last` is inclusive, so 999 is the highest for 1000 bytes. A refused range returns before the
  // current answer is closed.
  if (request.contentLength == 0 || last < first || last >= request.contentLength) return false;
  // The answer at hand is done with: closed first, its connection (when read to the end) carries
  // this request, else the next connection resumes its TLS session.
  if (request.handle != nullptr) InternetCloseHandle(request.handle);
  // Cleared at once: if a step below fails, CloseRequest must not close the old handle again.
  request.handle = nullptr;
  HINTERNET handle = OpenHttpRequest(request.connection->handle, request.path, request.secure);
  if (handle == nullptr) return false;
  wchar_t range[64];
  std::swprintf(range, 64, L"Range: bytes=%lu-%lu\r\n", static_cast<unsigned long>(first),
                static_cast<unsigned long>(last));
  if (!HttpAddRequestHeadersW(handle, range, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE) ||
      !SendWithRetries(handle, request.user, request.password, true)) {
    if (GetLastError() != 0 && State().lastError == 0) SetLastFailure(GetLastError());
    InternetCloseHandle(handle);
    return false;
  }
  request.handle = handle;
  return true;
}

bool SaveRecord(InetRequest& request) {
  return UpdateRecordInPlace(request.tempFile, request.record, request.recordIndex);
}

void CloseRequest(InetRequest* request, bool saveFirst) {
  // Saving comes first because it uses the temporary file's handle. The connection is left alone,
  // as it belongs to the caller.
  if (saveFirst) SaveRecord(*request);
  if (request->handle != nullptr) InternetCloseHandle(request->handle);
  if (request->tempFile != INVALID_HANDLE_VALUE) CloseHandle(request->tempFile);
  delete request;
}

void* OpenConnection(const std::wstring& url, void** sessionOut, int accessFlag, const WCHAR* proxyServer,
                     WORD proxyPort, const WCHAR* user, const WCHAR* password) {
  UrlParts parts;
  if (sessionOut == nullptr || url.empty() || !ParseUrl(url, parts)) return nullptr;
  DialUpGuard guard;
  guard.Apply();
  HINTERNET session = nullptr;
  // A named proxy overrides `accessFlag`; without one, 1 takes the system's proxy settings and any
  // other value connects directly. An empty name fails instead of meaning no proxy.
  if (proxyServer != nullptr) {
    if (*proxyServer == L'\0') return nullptr;
    // At most 269 characters: a longer text fails rather than name another proxy when cut.
    wchar_t proxy[270];
    const int n = proxyPort != 0 ? std::swprintf(proxy, 270, L"%ls:%d", proxyServer, static_cast<int>(proxyPort))
                                 : std::swprintf(proxy, 270, L"%ls", proxyServer);
    if (n < 0) return nullptr;
    session = InternetOpenW(L"webfetch", INTERNET_OPEN_TYPE_PROXY, proxy, nullptr, 0);
  } else {
    session = InternetOpenW(L"webfetch", accessFlag == 1 ? INTERNET_OPEN_TYPE_PRECONFIG : INTERNET_OPEN_TYPE_DIRECT,
                            nullptr, nullptr, 0);
  }
  // Taken before Undo, which could replace the thread's last error.
  const DWORD openError = GetLastError();
  guard.Undo();
  if (session == nullptr) {
    SetLastFailure(openError);
    return nullptr;
  }
  ScopeGuard closeSession([&] { InternetCloseHandle(session); });
  DWORD timeout = kTimeoutMs;
  for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_CONTROL_SEND_TIMEOUT,
                       INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT}) {
    if (!InternetSetOptionW(session, option, &timeout, sizeof timeout)) {
      SetLastFailure(GetLastError());
      return nullptr;
    }
  }
  const bool withUser = user != nullptr;
  const std::wstring pass = password != nullptr ? password : L"";
  HINTERNET connection =
      InternetConnectW(session, parts.host.c_str(), parts.port, withUser ? user : nullptr,
                       withUser ? pass.c_str() : nullptr, INTERNET_SERVICE_HTTP, INTERNET_FLAG_NO_CACHE_WRITE, 0);
  if (connection == nullptr) {
    SetLastFailure(GetLastError());
    return nullptr;
  }
  ScopeGuard closeConnection([&] { InternetCloseHandle(connection); });
  if (withUser) {
    const std::wstring name = user;
    if (!InternetSetOptionW(connection, INTERNET_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(name.c_str()),
                            static_cast<DWORD>(name.size() + 1)) ||
        !InternetSetOptionW(connection, INTERNET_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(pass.c_str()),
                            static_cast<DWORD>(pass.size() + 1))) {
      SetLastFailure(GetLastError());
      return nullptr;
    }
  }
  // Both objects are allocated and filled before the guards are dismissed: an exception up to that
  // point still closes the two handles. Afterwards the caller owns both objects.
  auto sessionObject = std::make_unique<InetSession>();
  auto connectionObject = std::make_unique<InetConnection>();
  sessionObject->handle = session;
  connectionObject->host = parts.host;
  connectionObject->handle = connection;
  closeSession.Dismiss();
  closeConnection.Dismiss();
  *sessionOut = sessionObject.release();
  return connectionObject.release();
}

void* OpenRequest(void* connectionObject, const WCHAR* url, BOOL secure, const WCHAR* user, const WCHAR* password,
                  int resume) {
  auto* connection = static_cast<InetConnection*>(connectionObject);
  if (connection == nullptr || url == nullptr || connection->kind != kConnection) return nullptr;
  auto request = std::make_unique<InetRequest>();
  // Only borrowed: RangeRequest opens further requests on it, so the connection must outlive this
  // request.
  request->connection = connection;
  request->secure = secure != FALSE;
  request->url = url;
  request->user = user != nullptr ? user : L"";
  request->password = password != nullptr ? password : L"";
  request->fileName = UrlFileName(request->url);
  request->urlFolder = UrlFolder(request->url);
  // 259 characters and a terminator fill the 260 that SetTextOption passes; a longer text fails
  // before anything is opened.
  if (!Fits(request->url, 259) || !Fits(request->user, 259) || !Fits(request->password, 259) ||
      !RequestPath(request->url, request->path) || !Fits(request->fileName, 259) || !Fits(request->urlFolder, 2047)) {
    return nullptr;
  }
  // From here every failure closes what was opened.
  struct Closer {
    void operator()(InetRequest* r) const { CloseRequest(r, false); }
  };
  std::unique_ptr<InetRequest, Closer> open(request.release());
  InetRequest& r = *open;
  {
    DialUpGuard guard;
    guard.Apply();
    r.handle = OpenHttpRequest(connection->handle, r.path, r.secure);
    if (r.handle == nullptr || !SendWithRetries(r.handle, r.user, r.password, false)) return nullptr;
    // Resuming needs the caller's 1, the switch and the server's announcement together; short of
    // that, a kept record is restarted from nothing.
    r.rangesUsable = resume == 1 && ResumeSwitchOn() && AnnouncesRanges(r.handle);
  }
  if (!ReadHeaders(r)) return nullptr;
  RecordList list;
  const int found = LookupRecord(r.urlFolder, r.fileName, list, nullptr);
  if (found >= 0 ? !TakeUpRecord(r, list, found) : !NewRecord(r)) return nullptr;
  return open.release();
}

bool ReadBody(InetRequest& request, void* buffer, DWORD size, DWORD* read) {
  *read = 0;
  if (request.localData && request.localState == 0) return false;
  if (request.localData) {
    LARGE_INTEGER here{};
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(request.tempFile, zero, &here, FILE_CURRENT)) return false;
    const uint64_t position = static_cast<uint64_t>(here.QuadPart);
    // A partial file is served up to `offset`: from position 300 with 400 kept, a request for 200
    // gets 100, and the next read goes to the network. A complete file has no limit, since its own
    // end is the body's.
    const uint64_t kept = request.localState == 1 ? UINT64_MAX : request.offset;
    if (position < kept) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<uint64_t>(size, kept - position));
      if (!ReadFile(request.tempFile, buffer, want, &n, nullptr)) return false;
      // For a complete file, zero bytes with a true result is the end of the body.
      if (n > 0 || request.localState == 1) {
        *read = n;
        return true;
      }
    }
    if (request.localState == 1) return true;
  }
  return ReadFromNetwork(request, buffer, size, read);
}

bool QueryAvailable(InetRequest& request, DWORD* available, DWORD flags, DWORD_PTR context) {
  *available = 0;
  if (request.localData && request.localState == 0) return false;
  if (request.localData) {
    LARGE_INTEGER here{};
    LARGE_INTEGER zero{};
    LARGE_INTEGER size{};
    if (!SetFilePointerEx(request.tempFile, zero, &here, FILE_CURRENT) || !GetFileSizeEx(request.tempFile, &size)) {
      return false;
    }
    const uint64_t position = static_cast<uint64_t>(here.QuadPart);
    if (request.localState == 1) {
      *available = static_cast<DWORD>(request.offset > position ? request.offset - position : 0);
      return true;
    }
    if (position < request.offset && position < static_cast<uint64_t>(size.QuadPart)) {
      *available = static_cast<DWORD>(request.offset - position);
      return true;
    }
  }
  // A query can thus be the call that sends the range request, and a later read uses its answer.
  if (!RequestRemainder(request)) return false;
  if (!InternetQueryDataAvailable(request.handle, available, flags, context)) return FailWithSystemError();
  if (*available > 0) return true;
  return EndOfBody(request);
}

}  // namespace webfetch

using namespace webfetch;

WEBFETCH_API void* VZOpenInetConnection(const WCHAR* url, void** session, int accessFlag, const WCHAR* proxyServer,
                                        WORD proxyPort, const WCHAR* user, const WCHAR* password) {
  return Guarded<void*>(nullptr, [&]() -> void* {
    // Tested before the call because a std::wstring cannot be built from a null pointer.
    if (url == nullptr) return nullptr;
    return OpenConnection(url, session, accessFlag, proxyServer, proxyPort, user, password);
  });
}

WEBFETCH_API void* VZOpenInetFile2(void* connection, const WCHAR* url, BOOL secure, const WCHAR* user,
                                   const WCHAR* password, int resume) {
  return Guarded<void*>(nullptr, [&] { return OpenRequest(connection, url, secure, user, password, resume); });
}

WEBFETCH_API void* VZOpenInetFile(void* connection, const WCHAR* url, BOOL secure, const WCHAR* user,
                                  const WCHAR* password) {
  return VZOpenInetFile2(connection, url, secure, user, password, 1);
}

WEBFETCH_API BOOL VZInetReadFile(void* request, void* buffer, DWORD size, DWORD* read) {
  return Guarded<BOOL>(FALSE, [&] {
    auto* r = static_cast<InetRequest*>(request);
    // Zero size is refused, so TRUE with no bytes read means that no more data comes. The kind
    // test rejects an object of another type passed as void*.
    if (r == nullptr || buffer == nullptr || read == nullptr || size == 0 || r->kind != kRequest) return FALSE;
    return ReadBody(*r, buffer, size, read) ? TRUE : FALSE;
  });
}

WEBFETCH_API BOOL VZInetQueryDataAvailable(void* request, DWORD* available, DWORD flags, DWORD_PTR context) {
  return Guarded<BOOL>(FALSE, [&] {
    auto* r = static_cast<InetRequest*>(request);
    if (r == nullptr || available == nullptr || r->kind != kRequest) return FALSE;
    return QueryAvailable(*r, available, flags, context) ? TRUE : FALSE;
  });
}
