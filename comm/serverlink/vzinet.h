// CVZInet: an HTTP client that serves exactly one request over the internet functions. It parses
// one URL, opens a session and a connection (direct or through a given proxy, with optional
// credentials), opens one request, sends it (a text body, or a multipart form whose parts may be
// files) and reads the answer into memory or into a file. Its handles live only as long as the
// exchange, unless its owner keeps the session and connection for its next direct exchange with the
// same server (ReuseOrInit), which then goes on the same network connection while that is sound.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/dialup.h"
#include "platform/http/wininet.h"
#include "platform/wintypes.h"

enum VZINET_VERB { VZINET_GET = 1, VZINET_POST = 2, VZINET_PUT = 3 };

// One field of a multipart form.
struct FORM_FIELD {
  int kind;  // 1 text field, 2 file field
  std::string name;
  std::string value;  // kind 1: the text; kind 2: the (Windows) path of the file
};
#define FORM_FIELD_TEXT 1
#define FORM_FIELD_FILE 2

// The boundary of every multipart form the agent sends.
inline constexpr const char kMultipartBoundary[] = "00xx00AaBbCcDdEeFfGgHhIiJjKkLl00xx00";

// The largest answer read into memory (8 MiB). The agent's answers are JSON texts of a few KiB;
// anything larger is refused as an error rather than held whole.
inline constexpr size_t kMaxAnswerInMemory = size_t(8) << 20;

// Sees each piece of an answer that went into its file, in order, once it is written there.
using AnswerPieceSink = std::function<void(const char* bytes, size_t size)>;

class CVZInet {
 public:
  CVZInet() = default;
  ~CVZInet() { CloseAll(); }
  CVZInet(const CVZInet&) = delete;
  CVZInet& operator=(const CVZInet&) = delete;

  // The user name and password are the proxy's: they answer only the proxy's challenge (407) and
  // never reach the server. The exchange has no credentials of the server's own, so a server's
  // challenge (401) is answered once with empty ones.
  bool InitVZInet(const char* url, const char* proxyServer, uint16_t proxyPort, const char* userName,
                  const char* password, int verb);
  bool OpenInetConnection(const char* url, const char* proxyServer, uint16_t proxyPort, const char* userName,
                          const char* password);
  bool OpenInternetFile(const char* objectPath);
  bool SendRequest(const char* body);
  // Into memory (toFile false: *buffer gets a malloc'd, terminated text of *size - 1 bytes; an answer
  // past kMaxAnswerInMemory fails) or into the named file.
  bool GetResponse(bool toFile, const char* fileName, char** buffer, size_t* size);
  bool SendRequestAndGetResponse(const char* body, bool toFile, const char* fileName, char** buffer, size_t* size);
  bool SendMultipartRequestAndGetResponse(const std::vector<FORM_FIELD>& fields, char** buffer, size_t* size);
  void CloseAll();
  // Readies a direct exchange with `url`: on the session and connection kept from the last one when
  // they are for the same scheme, host and port and the agent's trusted CA file is unchanged, else
  // on new ones (as InitVZInet without a proxy).
  bool ReuseOrInit(const char* url, int verb);
  // Ends the request of an exchange; the session and connection stay for the next.
  void CloseRequest();
  // An answer read into a file also goes, piece by piece, to `sink` (none when empty).
  void SetAnswerSink(AnswerPieceSink sink) { answerSink_ = std::move(sink); }

 private:
  bool SetCredentialOptions(DWORD userOption, DWORD passwordOption, const std::string& user,
                            const std::string& password);
  // The exact number of bytes the form's body will have; false when a file cannot be sized.
  bool MultipartLength(const std::vector<FORM_FIELD>& fields, std::vector<std::string>& headers, uint64_t& total);

  bool isHttps_ = false;
  HINTERNET m_hSession = nullptr;
  HINTERNET m_hConnection = nullptr;
  HINTERNET m_hHttpFile = nullptr;
  int verb_ = VZINET_GET;
  std::string proxyUser_;
  std::string proxyPassword_;
  AnswerPieceSink answerSink_;
  // What the kept session and connection were opened for (ReuseOrInit).
  std::string keptServer_;
  std::wstring keptCaFile_;
};

// Splits a URL into host (256 characters) and path (2048 characters), with its scheme and port.
bool Win32ParseURL(const char* url, char* host, char* path, int* scheme, uint16_t* port);

// DialUpMessageOFF and DialUpMessageON: the dial-up guard shared with the download library.

// Whether the system is Windows XP with service pack 3 (remembered once found so).
bool IsWindowsXPSP3();
// On that system, the current user's protocol mask is set to SSL 3.0 and TLS 1.0 for an HTTPS
// request; the previous value comes back through RestoreSecureProtocols.
bool ApplyXPSP3Protocols(HINTERNET session, DWORD* previous, bool* changed);
void RestoreSecureProtocols(HINTERNET session, DWORD previous);
