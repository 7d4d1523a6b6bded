/*
 * Serves the files of one configured folder over HTTP, read-only, with single byte ranges.
 * InstallWebServer reads the port from the caller's INI file and the rest from the file beside the
 * module, starts the one global Server and then publishes its URLs in a sibling settings file;
 * UninstallWebServer stops it. Each request goes through Answer, which maps the URL with
 * FileOfRequest, interprets the range with ParseRange and lets the HTTP library pull the data
 * through ReadBlock. The Settings object is shared with the request threads and must outlive them.
 */
#include "standins/peerhost/peerhost.h"

#include <microhttpd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/textconv.h"
#include "platform/net/winsock.h"
#include "platform/profile/profile.h"
#include "platform/sysinfo/names.h"
#include "standins/common/module_file.h"

namespace {

constexpr wchar_t kSettingsFile[] = L"peerhost.ini";
constexpr wchar_t kSection[] = L"PeerHost";
// Both the block size given to the HTTP library and the most that one ReadBlock call reads.
constexpr size_t kBlockBytes = 64 * 1024;

struct Settings {
  std::wstring folder;  // without a trailing backslash
  std::string address = "127.0.0.1";
  std::string hostName;
  std::wstring journal;
};

bool Setting(const wchar_t* key, std::wstring& value) {
  std::wstring ini;
  return standins::FileBesideModule(reinterpret_cast<const void*>(&Setting), kSettingsFile, ini) &&
         standins::ReadModuleSetting(ini, kSection, key, value);
}

// Gives an empty string when the text does not convert or needs more than 1023 bytes. An address
// that ends up empty this way makes Server::Start fail, since it does not parse as IPv4.
std::string Narrow(const std::wstring& wide) {
  char buffer[1024];
  return standins::CopyNarrow(wide, buffer, sizeof(buffer)) ? std::string(buffer) : std::string();
}

// Only the folder is required; the other keys have defaults or may be missing. Trailing
// backslashes are removed because FileOfRequest puts one before each component it adds.
bool ReadSettings(Settings& settings) {
  std::wstring value;
  if (!Setting(L"Folder", settings.folder) || settings.folder.empty()) return false;
  while (!settings.folder.empty() && settings.folder.back() == L'\\') settings.folder.pop_back();
  if (Setting(L"Address", value) && !value.empty()) settings.address = Narrow(value);
  if (Setting(L"HostName", value) && !value.empty()) {
    settings.hostName = Narrow(value);
  } else {
    char name[256] = {};
    DWORD size = sizeof(name);
    settings.hostName = GetComputerNameA(name, &size) ? name : "localhost";
  }
  Setting(L"Journal", settings.journal);
  return true;
}

void Journal(const char* entry, const char* path) {
  std::wstring file;
  // Looks the journal up itself instead of taking a Settings, because the entries call it before
  // they have read any settings. Without a journal file it does nothing.
  if (!Setting(L"Journal", file) || file.empty()) return;
  FILE* out = _wfopen(file.c_str(), L"ab");
  if (out == nullptr) return;
  std::fprintf(out, "%s %s\n", entry, path != nullptr ? path : "(null)");
  std::fclose(out);
}

// ---- Requests ----

// The Windows path of a request's file inside the folder, or false when the request names anything
// else: every component must be a plain name, and nothing on the way may be a link.
bool FileOfRequest(const std::wstring& folder, const char* url, std::wstring& path) {
  if (url == nullptr || url[0] != '/') return false;
  // The folder itself: no listing.
  const int bytes = static_cast<int>(std::strlen(url + 1));
  if (bytes == 0) return false;
  // UTF-8 never decodes to more characters than it has bytes, so `bytes` characters are always
  // enough; the string is cut to the real count afterwards.
  std::wstring wideUrl(static_cast<size_t>(bytes), L'\0');
  const int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url + 1, bytes, wideUrl.data(), bytes);
  if (chars <= 0) return false;
  wideUrl.resize(static_cast<size_t>(chars));
  path = folder;
  size_t start = 0;
  // Walks the URL one component at a time. For "/a/b.bin" the first round checks that "a" is a
  // directory, and the second finds no further slash and requires "b.bin" to be a file. A doubled
  // or trailing slash gives an empty component, which is refused.
  while (start <= wideUrl.size()) {
    const size_t end = std::min(wideUrl.find(L'/', start), wideUrl.size());
    const std::wstring name = wideUrl.substr(start, end - start);
    if (name.empty() || name == L"." || name == L"..") return false;
    for (wchar_t c : name) {
      // A backslash would bring in a separator that the split on '/' did not see, and a colon
      // could name a drive or a stream, so either could lead away from the file that the
      // components spell out.
      if (c < 0x20 || c == L'\\' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' ||
          c == L'|')
        return false;
    }
    path += L'\\';
    path += name;
    // Checked at every level and not only for the final file, since a link in the middle of the
    // path could lead out of the folder.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    const bool last = end == wideUrl.size();
    if (last) return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
    start = end + 1;
  }
  return false;
}

// One "bytes=first-last" range (the suffix form "bytes=-n" too) within a file of `size` bytes. A header
// with several ranges is answered with the whole file; a range that cannot be met is refused.
enum class RangeKind { kWhole, kPart, kUnsatisfiable };
// `first` and `last` are inclusive and count only when the result is kPart. For 1000 bytes,
// "bytes=200-299" gives 200 to 299, "bytes=-100" gives 900 to 999, "bytes=990-2000" is cut to 990
// to 999, and "bytes=1000-" is unsatisfiable. Another unit or a missing dash gives the whole file,
// while bad digits after "bytes=" are refused.
RangeKind ParseRange(const char* header, uint64_t size, uint64_t& first, uint64_t& last) {
  if (header == nullptr) return RangeKind::kWhole;
  const std::string text(header);
  if (text.rfind("bytes=", 0) != 0 || text.find(',') != std::string::npos) return RangeKind::kWhole;
  const std::string spec = text.substr(6);
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return RangeKind::kWhole;
  auto number = [](const std::string& digits, uint64_t& value) {
    // The largest number of 19 digits is below 2^64, so the sum cannot overflow.
    if (digits.empty() || digits.size() > 19) return false;
    value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  const std::string from = spec.substr(0, dash), to = spec.substr(dash + 1);
  if (from.empty()) {
    uint64_t suffix = 0;
    // An empty file has no last byte: size - 1 would wrap around, so it is refused before that is
    // computed.
    if (!number(to, suffix) || suffix == 0 || size == 0) return RangeKind::kUnsatisfiable;
    first = suffix >= size ? 0 : size - suffix;
    last = size - 1;
    return RangeKind::kPart;
  }
  if (!number(from, first) || first >= size) return RangeKind::kUnsatisfiable;
  last = size - 1;
  if (!to.empty()) {
    if (!number(to, last) || last < first) return RangeKind::kUnsatisfiable;
    if (last >= size) last = size - 1;
  }
  return RangeKind::kPart;
}

// Belongs to the response once that has been created; the library then releases it through
// CloseBlock.
struct OpenFile {
  HANDLE handle;
  uint64_t offset;  // of the first byte sent
};

ssize_t ReadBlock(void* cls, uint64_t pos, char* buffer, size_t max) {
  auto* file = static_cast<OpenFile*>(cls);
  LARGE_INTEGER at;
  // `pos` counts from the start of the response body and not of the file. For a range that begins
  // at 200, the block at pos 65536 is read from file offset 65736.
  at.QuadPart = static_cast<LONGLONG>(file->offset + pos);
  DWORD read = 0;
  if (!SetFilePointerEx(file->handle, at, nullptr, FILE_BEGIN) ||
      !ReadFile(file->handle, buffer, static_cast<DWORD>(std::min(max, kBlockBytes)), &read, nullptr))
    return MHD_CONTENT_READER_END_WITH_ERROR;
  return read == 0 ? MHD_CONTENT_READER_END_OF_STREAM : static_cast<ssize_t>(read);
}

void CloseBlock(void* cls) {
  auto* file = static_cast<OpenFile*>(cls);
  CloseHandle(file->handle);
  delete file;
}

MHD_Result Plain(MHD_Connection* connection, unsigned status) {
  MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Gives up only this function's own reference; a queued response is kept alive by the connection
  // until it has been sent.
  MHD_destroy_response(response);
  return queued;
}

// Runs on the connection's own thread, so a slow read holds up only that client. A path that
// FileOfRequest refuses and a file that cannot be opened both get 404. HEAD takes the same way as
// GET, so its headers match, and the library leaves out the body.
MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*, const char*,
                  size_t* uploadSize, void**) {
  const auto* settings = static_cast<const Settings*>(cls);
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    return Plain(connection, MHD_HTTP_METHOD_NOT_ALLOWED);
  if (*uploadSize != 0) return Plain(connection, MHD_HTTP_BAD_REQUEST);
  std::wstring path;
  if (!FileOfRequest(settings->folder, url, path)) return Plain(connection, MHD_HTTP_NOT_FOUND);
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Plain(connection, MHD_HTTP_NOT_FOUND);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size)) {
    CloseHandle(handle);
    return Plain(connection, MHD_HTTP_INTERNAL_SERVER_ERROR);
  }
  const uint64_t total = static_cast<uint64_t>(size.QuadPart);
  // For an empty file total - 1 would wrap around, so `last` starts at 0; ParseRange never answers
  // kPart for a size of 0.
  uint64_t first = 0, last = total == 0 ? 0 : total - 1;
  const RangeKind kind =
      ParseRange(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE), total, first, last);
  if (kind == RangeKind::kUnsatisfiable) {
    CloseHandle(handle);
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, ("bytes */" + std::to_string(total)).c_str());
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_RANGE_NOT_SATISFIABLE, response);
    MHD_destroy_response(response);
    return queued;
  }
  // Both ends are included, so 200 to 299 is 100 bytes.
  const uint64_t length = kind == RangeKind::kPart ? last - first + 1 : total;
  // From here the handle is owned by `file`. If the response cannot be created, the library has
  // nothing to release, so CloseBlock is called by hand; otherwise it runs when the last reference
  // to the response goes.
  auto* file = new OpenFile{handle, kind == RangeKind::kPart ? first : 0};
  MHD_Response* response = MHD_create_response_from_callback(length, kBlockBytes, ReadBlock, file, CloseBlock);
  if (response == nullptr) {
    CloseBlock(file);
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
  if (kind == RangeKind::kPart) {
    const std::string range =
        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, range.c_str());
  }
  const MHD_Result queued =
      MHD_queue_response(connection, kind == RangeKind::kPart ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

// ---- The server ----

class Server {
 public:
  ~Server() { Stop(); }

  bool Start(uint16_t port, std::unique_ptr<Settings> settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second start is a success that changes nothing: the running server keeps its port and
    // settings, and the new ones are dropped.
    if (daemon_ != nullptr) return true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, settings->address.c_str(), &address.sin_addr) != 1) return false;
    // The request threads get the bare Settings pointer and may use it at once. Moving the
    // unique_ptr afterwards does not move the object, so the pointer stays valid. The socket
    // address option decides where the server listens, which is why the port is set in `address`
    // as well.
    daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, port, nullptr, nullptr,
                               Answer, settings.get(), MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_TIMEOUT,
                               30u, MHD_OPTION_END);
    if (daemon_ == nullptr) return false;
    settings_ = std::move(settings);
    return true;
  }

  // MHD_stop_daemon closes the listening socket and joins every thread before it returns.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The daemon has to stop before the settings are released, because its threads read them until
    // they are joined. A repeated call finds no daemon and does nothing.
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    settings_.reset();
  }

 private:
  std::mutex mutex_;
  MHD_Daemon* daemon_ = nullptr;
  std::unique_ptr<Settings> settings_;
};

Server g_server;

bool ReadPort(const char* iniPath, uint16_t& port) {
  char text[32] = {};
  GetPrivateProfileStringA("WEB_SERVER_CONFIG_SECTION", "listening_ports", "", text, sizeof(text), iniPath);
  // At most five characters, all of them digits, so the value cannot overflow before the range
  // check: "8080" passes, while "80,443", "0" and "70000" are refused.
  if (text[0] == '\0' || std::strlen(text) > 5) return false;
  unsigned long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// "ovraconf.ini" in the folder of the given settings file.
std::string SiblingSettings(const char* iniPath) {
  const std::string path(iniPath);
  const size_t slash = path.find_last_of('\\');
  // Without a backslash in the path the result is the bare file name.
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "ovraconf.ini";
}

void PublishWhenMissing(const std::string& file, const char* key, const std::string& url) {
  // A default that tells a missing key from one present but empty, so a value already there, even
  // an empty one, is never overwritten. The small buffer may cut a long URL short, which does not
  // matter for this comparison.
  constexpr char kAbsent[] = "\x01";
  char value[16] = {};
  GetPrivateProfileStringA("ADMIN_CONSOLE_CLIENT_AGENT_SECTION", key, kAbsent, value, sizeof(value), file.c_str());
  if (std::strcmp(value, kAbsent) != 0) return;
  WritePrivateProfileStringA("ADMIN_CONSOLE_CLIENT_AGENT_SECTION", key, url.c_str(), file.c_str());
}

template <class F>
BYTE NoThrow(F body) noexcept {
  try {
    return body() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

PEERHOST_API BYTE InstallWebServer(const char* iniPath) {
  return NoThrow([&] {
    // Recorded before any check, so a refused call, even one with a null path, shows in the
    // journal.
    Journal("InstallWebServer", iniPath);
    uint16_t port = 0;
    auto settings = std::make_unique<Settings>();
    if (iniPath == nullptr || !ReadPort(iniPath, port) || !ReadSettings(*settings)) return false;
    // Copied out first, because `settings` is empty once it has been moved into Start.
    const std::string address = settings->address, hostName = settings->hostName;
    if (!g_server.Start(port, std::move(settings))) return false;
    const std::string conf = SiblingSettings(iniPath);
    // Published only after Start has succeeded, so a failed start leaves the sibling file
    // untouched.
    PublishWhenMissing(conf, "peerhosturl_ip", "http://" + address + ":" + std::to_string(port));
    PublishWhenMissing(conf, "peerhosturl_host", "http://" + hostName + ":" + std::to_string(port));
    return true;
  });
}

// Answers 1 whether or not a server was running; the path is used only for the journal.
PEERHOST_API BYTE UninstallWebServer(const char* iniPath) {
  return NoThrow([&] {
    Journal("UninstallWebServer", iniPath);
    g_server.Stop();
    return true;
  });
}
