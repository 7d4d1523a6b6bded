// Sending a multipart form whose length is known exactly before the first byte goes out: text
// fields, and file fields whose bytes are read in pieces.
#include <cstdio>
#include <cstring>

#include "agent/core/textconv.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/vzinet.h"
#include "platform/base/files.h"

namespace {

// Measures a whole form first, then sends it as one HTTP request whose length is announced up
// front. MultipartLength builds one header per field and sums the bytes;
// SendMultipartRequestAndGetResponse announces that sum, pushes delimiters, headers, text and file
// pieces through FormWriter in field order, and lets GetResponse collect the answer. The two walks
// over the fields must stay in step: a byte added to one and not to the other makes the announced
// length wrong.
constexpr size_t kFilePiece = 16384;
constexpr const char* kCrlf = "\r\n";

// Both separators count, so C:\logs/a.txt gives a.txt; a path without one is returned whole.
std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every step of the form is the sender's own: its failures are logged under the sender's name.
constexpr const char* kSender = "CVZInet::SendMultipartRequestAndGetResponse";

// Returns false each time, so a caller can log and leave in one statement. GetLastError is read
// here, so the call belongs right after the step that failed.
bool Fail(const char* step) {
  SL_LOG_AS(kSender, serverlink::kLogError, "%s failed. Error code: %d", step, static_cast<int>(GetLastError()));
  return false;
}

class FormWriter {
 public:
  explicit FormWriter(HINTERNET request) : request_(request) {}
  // A short write counts as a failure, so total_ grows only by whole writes. The form's sum was
  // held to 32 bits before sending, so a text field fits the DWORD cast.
  bool Write(const void* data, size_t bytes) {
    DWORD written = 0;
    if (!InternetWriteFile(request_, data, static_cast<DWORD>(bytes), &written) || written != bytes) {
      return Fail("InternetWriteFile");
    }
    total_ += written;
    return true;
  }
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }
  uint64_t total() const { return total_; }

 private:
  HINTERNET request_;
  uint64_t total_ = 0;
};

// A file field: its header in front of the first piece (alone for an empty file).
bool WriteFileField(FormWriter& out, const std::string& header, const std::string& path) {
  std::wstring widePath;
  FILE* file = ConvertUTF8ToWideExact(path, widePath) ? _wfopen(widePath.c_str(), L"rb") : nullptr;
  if (file == nullptr) return Fail("fopen_s");
  std::string piece = header;
  std::vector<char> buffer(kFilePiece);
  bool ok = true;
  // A 40000-byte file is read as 16384, 16384 and 7232 bytes, and the short read ends the loop.
  // One of 32768 bytes needs a third read of 0 bytes; piece is then empty and nothing is written.
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    if (n < buffer.size() && std::ferror(file)) {
      ok = Fail("fread_s");
      break;
    }
    piece.append(buffer.data(), n);
    if (!piece.empty() && !out.Write(piece)) {
      ok = false;
      break;
    }
    piece.clear();
    if (n < buffer.size()) break;
  }
  std::fclose(file);
  return ok;
}

}  // namespace

bool CVZInet::MultipartLength(const std::vector<FORM_FIELD>& fields, std::vector<std::string>& headers,
                              uint64_t& total) {
  const size_t boundary = std::strlen(kMultipartBoundary);
  total = 2 + boundary + 2;
  for (const auto& field : fields) {
    std::string header;
    if (field.kind == FORM_FIELD_TEXT) {
      header = "Content-Disposition: form-data; name=\"" + field.name + "\"\r\n" +
               "Content-Type: text/plain; charset=US-ASCII\r\nContent-Transfer-Encoding: 8bit" + kCrlf;
      // The 2 is the blank line the sender puts between this header and the value; a file's header
      // already ends with its own.
      total += header.size() + 2 + field.value.size();
    } else if (field.kind == FORM_FIELD_FILE) {
      HANDLE file = CreateFileA(field.value.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) return Fail("CreateFileA");
      LARGE_INTEGER size{};
      const bool sized = GetFileSizeEx(file, &size) != FALSE;
      CloseHandle(file);
      if (!sized) return Fail("GetFileSize");
      header = "Content-Disposition: form-data; name=\"" + field.name + "\"; filename=\"" + FileNameOf(field.value) +
               "\"\r\n" + "Content-Type: application/octet-stream; charset=ISO-8859-1\r\n" +
               "Content-Transfer-Encoding: binary" + kCrlf + kCrlf;
      total += header.size() + static_cast<uint64_t>(size.QuadPart);
    } else {
      SL_LOG_AS(kSender, serverlink::kLogError, "Invalid input to function.");
      return false;
    }
    headers.push_back(std::move(header));
  }
  // Each field is followed by a line end, two dashes, the boundary and 2 more bytes: a line end,
  // or the closing dashes after the last field. The lone 2 is the final line end. With a
  // 10-character boundary and two fields this adds 2 + 16 * 2 = 34.
  total += 2 + (2 + 2 + boundary + 2) * fields.size();
  return true;
}

bool CVZInet::SendMultipartRequestAndGetResponse(const std::vector<FORM_FIELD>& fields, char** buffer, size_t* size) {
  if (buffer == nullptr || size == nullptr || fields.empty()) {
    SL_ERROR("Invalid input to function.");
    return false;
  }
  std::vector<std::string> headers;
  uint64_t total = 0;
  if (!MultipartLength(fields, headers, total)) return false;
  // dwBufferTotal is a 32-bit field, so a larger form is refused before anything is sent.
  if (total > 0xFFFFFFFFu) {
    SL_ERROR("Invalid input to function.");
    return false;
  }
  const std::string boundary(kMultipartBoundary);
  const std::string contentType = "Content-Type: multipart/form-data; boundary=" + boundary;
  HttpAddRequestHeadersA(m_hHttpFile, contentType.c_str(), 0xFFFFFFFFu,
                         HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
  INTERNET_BUFFERSA buffers{};
  buffers.dwStructSize = sizeof buffers;
  buffers.dwBufferTotal = static_cast<DWORD>(total);
  // Only the headers go out here; the body follows through InternetWriteFile, and HttpEndRequestA
  // must end the request before the answer is read.
  if (!HttpSendRequestExA(m_hHttpFile, &buffers, nullptr, HSR_INITIATE, 0)) return Fail("HttpSendRequestExA");

  FormWriter out(m_hHttpFile);
  bool ok = out.Write("--" + boundary + kCrlf);
  for (size_t i = 0; ok && i < fields.size(); ++i) {
    const FORM_FIELD& field = fields[i];
    if (field.kind == FORM_FIELD_TEXT) {
      ok = out.Write(headers[i] + kCrlf + field.value);
    } else {
      ok = WriteFileField(out, headers[i], field.value);
    }
    if (ok) ok = out.Write(std::string(kCrlf) + "--" + boundary + (i + 1 < fields.size() ? kCrlf : ""));
  }
  if (ok) ok = out.Write(std::string("--") + kCrlf);
  SL_INFO("total bytes actually written: %u", static_cast<unsigned>(out.total()));
  if (!ok) return false;
  if (!HttpEndRequestA(m_hHttpFile, nullptr, 0, 0)) {
    SL_ERROR("HttpEndRequest failed. Error code: %u", GetLastError());
    return Fail("HttpEndRequest");
  }
  // The status is not examined: whatever body the server returns is the answer.
  if (!GetResponse(false, nullptr, buffer, size)) return Fail("GetResponse");
  return true;
}
