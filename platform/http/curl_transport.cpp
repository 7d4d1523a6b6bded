// The default transport: one libcurl easy handle per exchange, driven through a multi handle of its
// own so that the caller decides when the network is served. That gives the system's blocking
// semantics (send, then wait for the headers, then read the body in pieces) without buffering a
// whole answer: when the caller lags, the transfer pauses until it reads again.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/http/transport.h"
#include "platform/http/wininet.h"

namespace plat::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Bytes of an answer held for a caller that has not read them yet, before the transfer pauses.
constexpr size_t kMaxBuffered = 1u << 20;
// Longest single wait inside the drive loop, so that time-outs are checked often enough.
constexpr int kPollSliceMs = 200;
// A streamed body is handed to the network once this much is queued (or the body is complete):
// callers write in small pieces, and serving the network for each of them costs more than the
// piece itself.
constexpr size_t kSendBatch = 256 * 1024;
// curl's own buffer for a body it sends; larger than its default so that each pass moves more.
constexpr long kUploadBuffer = 256 * 1024;
// The most header bytes one exchange takes from the other side (every block of it together): an
// answer's headers are held whole, so a peer that never ends them is cut off.
constexpr size_t kMaxHeaderBytes = 256 * 1024;
// Schemes that answer a challenge. More than one makes curl send the request without credentials
// first and answer the scheme the challenge names; a single one would go out unasked.
constexpr unsigned long kOnChallenge = CURLAUTH_BASIC | CURLAUTH_DIGEST;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsDirectory(const char* path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

bool HasHeader(const std::vector<std::string>& headers, const char* nameWithColon) {
  for (const auto& h : headers) {
    if (StartsWithNoCase(h, nameWithColon)) return true;
  }
  return false;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// A pool is a curl share holding a connection cache and the TLS sessions. Between exchanges nothing
// reads the kept connection, so a kept socket that has anything to read (a close notice, the end of
// the stream, an error, stray bytes) was closed or spoiled by the peer: the pool drops it rather
// than send a request the peer would never read. An exchange left unfinished closes its own
// connection, but the pool keeps the TLS sessions, so that the next connection to the same server
// resumes one instead of making a full handshake.
class CurlPool final : public ConnectionPool {
 public:
  ~CurlPool() override { Drop(); }

  // Lends the pool to one exchange whose connection settings are `key`; null when another holds it.
  CURLSH* Acquire(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_) return nullptr;
    if (share_ != nullptr && (key != key_ || !KeptIsQuiet())) Drop();
    if (share_ == nullptr && !Make()) return nullptr;
    key_ = key;
    kept_ = CURL_SOCKET_BAD;
    busy_ = true;
    return share_;
  }

  // The exchange is over and no easy handle uses the share any more. One that went to the network
  // says which connection it left open for the next: `kept` (CURL_SOCKET_BAD: none, or none to
  // trust; one that was not sound has had its connection closed, see ~CurlExchange).
  void Release(bool used, curl_socket_t kept) {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
    if (used) kept_ = kept;
  }

 private:
  bool KeptIsQuiet() const {
    if (kept_ == CURL_SOCKET_BAD) return true;
    pollfd fd{kept_, static_cast<short>(POLLIN | POLLRDHUP), 0};
    const int n = poll(&fd, 1, 0);
    return n == 0;
  }

  bool Make() {
    share_ = curl_share_init();
    if (share_ == nullptr) return false;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlPool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlPool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return true;
  }

  // Closes the kept connections with the share.
  void Drop() {
    if (share_ != nullptr) curl_share_cleanup(share_);
    share_ = nullptr;
    kept_ = CURL_SOCKET_BAD;
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlPool*>(self)->locks_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlPool*>(self)->locks_[Slot(data)].unlock();
  }
  static size_t Slot(curl_lock_data data) {
    const auto n = static_cast<size_t>(data);
    return n < kSlots ? n : 0;
  }

  static constexpr size_t kSlots = CURL_LOCK_DATA_LAST;
  std::mutex mutex_;
  std::mutex locks_[kSlots];
  CURLSH* share_ = nullptr;
  std::string key_;
  curl_socket_t kept_ = CURL_SOCKET_BAD;
  bool busy_ = false;
};

// What a kept connection was opened with: another request may use it only when all of it is equal.
std::string PoolKey(const RequestSpec& spec) {
  std::string key;
  for (const std::string* part :
       {&spec.proxy, &spec.proxyUser, &spec.proxyPassword, &spec.user, &spec.password, &spec.tls.caFile}) {
    key += std::to_string(part->size()) + ":" + *part + ";";
  }
  key += spec.proxyCredentials ? 'P' : '-';
  key += spec.serverCredentials ? 'S' : '-';
  key += spec.tls.verifyChain ? 'C' : '-';
  key += spec.tls.verifyHost ? 'H' : '-';
  key += spec.tls.verifyDates ? 'D' : '-';
  return key;
}

class CurlExchange final : public Exchange {
 public:
  CurlExchange() = default;
  ~CurlExchange() override {
    // Only a transfer curl saw through to its end leaves its connection fit for the next request;
    // any other closes it here, before it could go back to the pool's cache (the TLS sessions stay).
    const bool sound = finished_ && result_ == CURLE_OK && error_ == 0;
    if (pool_ != nullptr && !sound && easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    curl_socket_t kept = CURL_SOCKET_BAD;
    if (pool_ != nullptr && sound && curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &kept) != CURLE_OK) {
      kept = CURL_SOCKET_BAD;
    }
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (pool_ != nullptr) pool_->Release(started_, kept);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headerList_ != nullptr) curl_slist_free_all(headerList_);
  }
  CurlExchange(const CurlExchange&) = delete;
  CurlExchange& operator=(const CurlExchange&) = delete;

  DWORD Setup(const RequestSpec& spec);

  DWORD Write(const void* data, size_t bytes) override;
  DWORD Finish() override;
  int Status() const override { return status_; }
  const std::string& StatusText() const override { return statusText_; }
  const HeaderList& Headers() const override { return headers_; }
  DWORD Available(size_t* bytes) override;
  DWORD Read(void* buffer, size_t bytes, size_t* got) override;

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnSend(char* buffer, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);
  static int OnConnected(void* self, char* primaryIp, char* localIp, int primaryPort, int localPort);
  static CURLcode OnSslContext(CURL* easy, void* sslContext, void* self);

  template <class Done>
  DWORD Drive(Done done);
  void CollectResult();
  DWORD MapResult() const;
  size_t Unread() const { return received_.size() - readPos_; }
  void Resume();
  DWORD SendQueued();
  void Abort(DWORD error) {
    finished_ = true;
    error_ = error;
  }
  // The headers of the block at hand are the answer's.
  void HeadersDone() {
    challengePending_ = false;
    headersDone_ = true;
  }
  // The curl scheme for credentials of one side (0: none given to curl).
  static unsigned long AuthScheme(bool askedBasic, bool canResend) {
    if (askedBasic) return CURLAUTH_BASIC;
    return canResend ? kOnChallenge : 0;
  }

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  RequestSpec spec_;
  // The pool lent to this exchange (null: a connection of its own).
  std::shared_ptr<CurlPool> pool_;

  // Answer.
  int status_ = 0;
  int blockStatus_ = 0;
  std::string statusText_;
  HeaderList headers_;
  size_t headerBytes_ = 0;
  bool headersDone_ = false;
  // Credentials that curl may use on a challenge of that side within this exchange.
  bool serverAuth_ = false;
  bool proxyAuth_ = false;
  // A challenge block has ended that curl may answer itself: its body is then skipped and another
  // block follows. It is the answer only if its body comes, or the transfer ends.
  bool challengePending_ = false;
  std::string received_;
  size_t readPos_ = 0;
  bool bodyPaused_ = false;

  // Streamed request body.
  std::string toSend_;
  size_t sendPos_ = 0;
  uint64_t queued_ = 0;
  bool sendPaused_ = false;
  bool finishCalled_ = false;

  // Transfer state.
  bool connected_ = false;
  bool started_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  DWORD error_ = 0;
  curl_off_t uploaded_ = 0;
  curl_off_t downloaded_ = 0;
  SteadyClock::time_point lastProgress_{};
};

DWORD CurlExchange::Setup(const RequestSpec& spec) {
  GlobalInit();
  spec_ = spec;
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (easy_ == nullptr || multi_ == nullptr) return ERROR_NOT_ENOUGH_MEMORY;

  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, spec_.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // A connection of its own unless a pool lends one (or keeps the one made now).
  CURLSH* share = nullptr;
  if (spec_.pool != nullptr && !spec_.streamedBody) {
    auto pool = std::dynamic_pointer_cast<CurlPool>(spec_.pool);
    if (pool != nullptr && (share = pool->Acquire(PoolKey(spec_))) != nullptr) pool_ = std::move(pool);
  }
  if (share != nullptr) {
    curl_easy_setopt(e, CURLOPT_SHARE, share);
  } else {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!spec_.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, spec_.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<uint32_t>(spec_.connectTimeoutMs, 1)));

  // Only the proxy the caller names: never one from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, spec_.proxy.empty() ? "" : ("http://" + spec_.proxy).c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Credentials only in answer to a challenge. Answering one within the exchange sends the body
  // again, which a streamed body cannot be; its challenge goes back to the caller, who answers it
  // on the next send. A proxy's tunnel is asked for before any byte of the body.
  const bool tunnel = !spec_.proxy.empty() && StartsWithNoCase(spec_.url, "https://");
  if (spec_.proxyCredentials && !spec_.proxyUser.empty()) {
    const unsigned long scheme = AuthScheme(spec_.proxyAskedBasic, !spec_.streamedBody || tunnel);
    if (scheme != 0) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, spec_.proxyUser.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, spec_.proxyPassword.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(scheme));
      proxyAuth_ = true;
    }
  }
  if (spec_.serverCredentials && !spec_.user.empty()) {
    const unsigned long scheme = AuthScheme(spec_.serverAskedBasic, !spec_.streamedBody);
    if (scheme != 0) {
      curl_easy_setopt(e, CURLOPT_USERNAME, spec_.user.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, spec_.password.c_str());
      curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(scheme));
      serverAuth_ = true;
    }
  }

  // Trust: the host's store, looked up by hash so that only the certificates needed are read, plus
  // the caller's CA file.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Without a hashed store curl keeps its bundle and OnSslContext adds the caller's file.
  if (info != nullptr && IsDirectory(info->capath)) {
    curl_easy_setopt(e, CURLOPT_CAPATH, info->capath);
    curl_easy_setopt(e, CURLOPT_CAINFO, spec_.tls.caFile.empty() ? nullptr : spec_.tls.caFile.c_str());
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, spec_.tls.verifyChain ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, spec_.tls.verifyHost ? 2L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &CurlExchange::OnSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);

  // Headers: the caller's; none of curl's own that the system would not send.
  for (const auto& h : spec_.headers) headerList_ = curl_slist_append(headerList_, h.c_str());
  headerList_ = curl_slist_append(headerList_, "Expect:");
  if (!HasHeader(spec_.headers, "Accept:")) headerList_ = curl_slist_append(headerList_, "Accept:");
  const bool hasBody = spec_.streamedBody || !spec_.body.empty() || (spec_.method != "GET" && spec_.method != "HEAD");
  if (hasBody && !HasHeader(spec_.headers, "Content-Type:")) {
    headerList_ = curl_slist_append(headerList_, "Content-Type:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);

  if (spec_.streamedBody) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec_.streamedLength));
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlExchange::OnSend);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    if (spec_.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec_.method.c_str());
  } else if (spec_.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (spec_.method == "GET" && spec_.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // A body with any verb (a GET carries one too).
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec_.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, spec_.body.data());
    if (spec_.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec_.method.c_str());
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlExchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlExchange::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlExchange::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &CurlExchange::OnConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  return 0;
}

CURLcode CurlExchange::OnSslContext(CURL*, void* sslContext, void* self) {
  auto* me = static_cast<CurlExchange*>(self);
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!me->spec_.tls.verifyDates) X509_STORE_set_flags(store, X509_V_FLAG_NO_CHECK_TIME);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const bool fileGivenToCurl = info != nullptr && IsDirectory(info->capath);
  if (!fileGivenToCurl && !me->spec_.tls.caFile.empty() &&
      SSL_CTX_load_verify_locations(ctx, me->spec_.tls.caFile.c_str(), nullptr) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

int CurlExchange::OnConnected(void* self, char*, char*, int, int) {
  auto* me = static_cast<CurlExchange*>(self);
  me->connected_ = true;
  me->lastProgress_ = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

int CurlExchange::OnProgress(void* self, curl_off_t, curl_off_t dlNow, curl_off_t, curl_off_t ulNow) {
  auto* me = static_cast<CurlExchange*>(self);
  if (dlNow != me->downloaded_ || ulNow != me->uploaded_) {
    me->downloaded_ = dlNow;
    me->uploaded_ = ulNow;
    me->lastProgress_ = SteadyClock::now();
  }
  return 0;
}

size_t CurlExchange::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* me = static_cast<CurlExchange*>(self);
  const size_t n = size * count;
  me->headerBytes_ += n;
  if (me->headerBytes_ > kMaxHeaderBytes) {
    me->Abort(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    return 0;  // ends the transfer
  }
  std::string line(data, n);
  me->lastProgress_ = SteadyClock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new block of headers (an interim 1xx answer, or a challenge curl answers, comes before the
    // final one).
    me->challengePending_ = false;
    me->headers_.clear();
    const size_t sp = line.find(' ');
    me->blockStatus_ = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    const size_t sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
    me->statusText_ = sp2 == std::string::npos ? std::string() : Trim(line.substr(sp2 + 1));
  } else if (line == "\r\n" || line == "\n") {
    if (me->blockStatus_ >= 200) {
      me->status_ = me->blockStatus_;
      const bool challenge = (me->blockStatus_ == HTTP_STATUS_DENIED && me->serverAuth_) ||
                             (me->blockStatus_ == HTTP_STATUS_PROXY_AUTH_REQ && me->proxyAuth_);
      if (challenge) {
        me->challengePending_ = true;
      } else {
        me->HeadersDone();
      }
    }
  } else {
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      me->headers_.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
  }
  return n;
}

size_t CurlExchange::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* me = static_cast<CurlExchange*>(self);
  const size_t n = size * count;
  if (me->challengePending_) me->HeadersDone();  // curl skips the body of a challenge it answers
  if (me->Unread() >= kMaxBuffered) {
    // The caller has enough in hand: hold the transfer until it reads (curl gives these bytes again).
    me->bodyPaused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (me->readPos_ > 0 && me->readPos_ == me->received_.size()) {
    me->received_.clear();
    me->readPos_ = 0;
  }
  me->received_.append(data, n);
  me->lastProgress_ = SteadyClock::now();
  return n;
}

size_t CurlExchange::OnSend(char* buffer, size_t size, size_t count, void* self) {
  auto* me = static_cast<CurlExchange*>(self);
  const size_t room = size * count;
  const size_t left = me->toSend_.size() - me->sendPos_;
  if (left == 0) {
    if (me->queued_ >= me->spec_.streamedLength) return 0;
    me->sendPaused_ = true;
    return CURL_READFUNC_PAUSE;
  }
  const size_t n = std::min(room, left);
  std::memcpy(buffer, me->toSend_.data() + me->sendPos_, n);
  me->sendPos_ += n;
  if (me->sendPos_ == me->toSend_.size()) {
    me->toSend_.clear();
    me->sendPos_ = 0;
  }
  me->lastProgress_ = SteadyClock::now();
  return n;
}

void CurlExchange::CollectResult() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      finished_ = true;
      result_ = msg->data.result;
      if (challengePending_ && result_ == CURLE_OK) HeadersDone();  // a challenge left unanswered
    }
  }
}

DWORD CurlExchange::MapResult() const {
  if (error_ != 0) return error_;
  switch (result_) {
    case CURLE_OK:
      return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (verify == X509_V_ERR_CERT_HAS_EXPIRED || verify == X509_V_ERR_CERT_NOT_YET_VALID) {
        return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
      }
      // curl checks the host name itself once the chain has passed, and then reports the check
      // as passed or as unspecified.
      if (verify == X509_V_OK || verify == X509_V_ERR_UNSPECIFIED || verify == X509_V_ERR_HOSTNAME_MISMATCH) {
        return ERROR_INTERNET_SEC_CERT_CN_INVALID;
      }
      return ERROR_INTERNET_INVALID_CA;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_PARTIAL_FILE:
      return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_INTERNET_INVALID_URL;
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_INTERNET_OPERATION_CANCELLED;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

void CurlExchange::Resume() {
  if (bodyPaused_ && Unread() < kMaxBuffered) {
    bodyPaused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
}

// Serves the network until `done()` holds or the transfer ends. Waiting longer than the send or
// receive time-out without any progress ends the exchange with ERROR_INTERNET_TIMEOUT; the connect
// phase is bounded by curl's own connect time-out.
template <class Done>
DWORD CurlExchange::Drive(Done done) {
  if (!started_) {
    started_ = true;
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      Abort(ERROR_INTERNET_INTERNAL_ERROR);
      return error_;
    }
  }
  lastProgress_ = SteadyClock::now();
  for (;;) {
    if (finished_ && error_ != 0) return error_;
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      Abort(ERROR_INTERNET_INTERNAL_ERROR);
      return error_;
    }
    CollectResult();
    if (done()) return 0;
    if (finished_) return MapResult();
    const bool sending = spec_.streamedBody ? !finishCalled_ || queued_ > static_cast<uint64_t>(uploaded_)
                                            : static_cast<size_t>(uploaded_) < spec_.body.size();
    const uint32_t limitMs = sending ? spec_.sendTimeoutMs : spec_.receiveTimeoutMs;
    int waitMs = kPollSliceMs;
    if (connected_) {
      const auto idle =
          std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - lastProgress_).count();
      if (idle >= static_cast<long long>(limitMs)) {
        Abort(ERROR_INTERNET_TIMEOUT);
        return error_;
      }
      waitMs = static_cast<int>(std::min<long long>(kPollSliceMs, static_cast<long long>(limitMs) - idle));
    }
    curl_multi_poll(multi_, nullptr, 0, std::max(waitMs, 1), nullptr);
  }
}

DWORD CurlExchange::Write(const void* data, size_t bytes) {
  if (!spec_.streamedBody || finishCalled_) return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
  if (queued_ + bytes > spec_.streamedLength) return ERROR_INTERNET_INVALID_OPERATION;
  if (bytes == 0) return 0;
  toSend_.append(static_cast<const char*>(data), bytes);
  queued_ += bytes;
  if (toSend_.size() < kSendBatch && queued_ < spec_.streamedLength) return 0;
  return SendQueued();
}

// Serves the network until curl has taken every queued byte of the body.
DWORD CurlExchange::SendQueued() {
  if (sendPaused_) {
    sendPaused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  const DWORD rc = Drive([this] { return toSend_.empty() || headersDone_; });
  if (rc != 0) return rc;
  // The server answered before it had the whole body.
  if (!toSend_.empty()) return ERROR_INTERNET_CONNECTION_ABORTED;
  return 0;
}

DWORD CurlExchange::Finish() {
  if (finishCalled_) return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
  finishCalled_ = true;
  if (spec_.streamedBody && queued_ != spec_.streamedLength) {
    Abort(ERROR_INTERNET_INVALID_OPERATION);
    return error_;
  }
  if (spec_.streamedBody && !toSend_.empty()) {
    const DWORD sent = SendQueued();
    if (sent != 0) return sent;
  }
  const DWORD rc = Drive([this] { return headersDone_; });
  if (rc == 0) return 0;
  // A proxy that wants credentials answers the tunnel request: that is the answer the caller sees.
  long connectCode = 0;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode == HTTP_STATUS_PROXY_AUTH_REQ) {
    status_ = HTTP_STATUS_PROXY_AUTH_REQ;
    statusText_ = "Proxy Authentication Required";
    headers_.clear();
    headersDone_ = true;
    received_.clear();
    readPos_ = 0;
    result_ = CURLE_OK;
    error_ = 0;
    return 0;
  }
  if (finished_ && result_ == CURLE_OK && error_ == 0) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
  return rc;
}

DWORD CurlExchange::Available(size_t* bytes) {
  *bytes = 0;
  if (!headersDone_) return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
  if (Unread() == 0 && !finished_) {
    Resume();
    const DWORD rc = Drive([this] { return Unread() > 0; });
    if (rc != 0 && Unread() == 0) return rc;
  }
  if (Unread() == 0 && finished_) {
    const DWORD rc = MapResult();
    if (rc != 0) return rc;
  }
  *bytes = Unread();
  return 0;
}

DWORD CurlExchange::Read(void* buffer, size_t bytes, size_t* got) {
  *got = 0;
  if (!headersDone_) return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
  const size_t n = std::min(bytes, Unread());
  std::memcpy(buffer, received_.data() + readPos_, n);
  readPos_ += n;
  *got = n;
  if (readPos_ == received_.size()) {
    received_.clear();
    readPos_ = 0;
  }
  Resume();
  return 0;
}

class CurlTransport final : public Transport {
 public:
  std::unique_ptr<Exchange> Open(const RequestSpec& spec, DWORD* error) override {
    auto exchange = std::make_unique<CurlExchange>();
    const DWORD rc = exchange->Setup(spec);
    if (rc != 0) {
      if (error != nullptr) *error = rc;
      return nullptr;
    }
    if (error != nullptr) *error = 0;
    return exchange;
  }
  std::shared_ptr<ConnectionPool> NewPool() override { return std::make_shared<CurlPool>(); }
};

std::mutex g_transportMutex;
Transport* g_transport = nullptr;

}  // namespace

Transport& DefaultTransport() {
  static CurlTransport transport;
  return transport;
}

Transport& GetTransport() {
  std::lock_guard<std::mutex> lock(g_transportMutex);
  return g_transport != nullptr ? *g_transport : DefaultTransport();
}

void SetTransport(Transport* transport) {
  std::lock_guard<std::mutex> lock(g_transportMutex);
  g_transport = transport;
}

}  // namespace plat::http
