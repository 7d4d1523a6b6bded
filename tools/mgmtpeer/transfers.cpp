/*
 * Answers uploads, downloads and deletions of parts on one service path, with the cipher, base64
 * and form parsing they need. Handle picks the action; Upload parses the form, deciphers its
 * request, checks the file's MD5 and returns an answer whose afterSent step stores the part. Until
 * that step has run, the GUID stands in keeping_, and WaitKept holds back downloads, deletions and
 * Parts, so a client that has its answer also finds its part. mutex_ guards the maps, lists and
 * counters.
 */
#include "tools/mgmtpeer/transfers.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace mgmtpeer {
namespace {

// OpenSSL keeps Blowfish in its legacy provider, and loading a provider by hand turns off the
// automatic loading of the default one, so both are loaded. The static does this once even with
// several threads; a failed fetch stays null, and RunBlowfish then fails on each call.
const EVP_CIPHER* BlowfishEcb() {
  static const EVP_CIPHER* cipher = [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    return EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
  }();
  return cipher;
}

// PKCS#5 padding is OpenSSL's default for a block cipher.
bool RunBlowfish(const std::string& key, const std::string& in, int encrypt, std::string& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  out.assign(in.size() + 16, '\0');
  int n = 0, tail = 0;
  // The cipher is set first without a key, because the length must be changed before the key bytes
  // are read; otherwise OpenSSL would read its default of 16 bytes whatever the size of key. In
  // deciphering, the final step fails on wrong padding or on input that is not whole 8-byte
  // blocks, and out then holds nothing usable.
  if (BlowfishEcb() == nullptr || !ctx ||
      !EVP_CipherInit_ex(ctx.get(), BlowfishEcb(), nullptr, nullptr, nullptr, encrypt) ||
      !EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) ||
      !EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                         encrypt) ||
      !EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) ||
      !EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail)) {
    return false;
  }
  out.resize(static_cast<size_t>(n + tail));
  return true;
}

bool FromBase64(std::string text, std::string& bytes) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty() || text.size() % 4 != 0) return false;
  bytes.assign(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // Every 4 characters count as 3 bytes here: "QQ==" gives 3, and its two '=' bring that down to
  // 1.
  size_t size = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;  // the decoder counts padding
  bytes.resize(size);
  return true;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The value of `key="..."` within a header value.
std::string Parameter(const std::string& header, const std::string& key) {
  const std::string wanted = key + "=\"";
  const size_t at = header.find(wanted);
  if (at == std::string::npos) return "";
  const size_t begin = at + wanted.size();
  const size_t end = header.find('"', begin);
  return end == std::string::npos ? "" : header.substr(begin, end - begin);
}

}  // namespace

std::string Base64Text(const std::string& bytes) {
  // Each started group of 3 bytes takes 4 characters, and EVP_EncodeBlock adds a NUL that it does
  // not count: 5 bytes need 8 + 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An empty result means that ciphering failed, since even empty text is padded to one block and
// gives 12 characters.
std::string EncipherBase64(const std::string& key, const std::string& text) {
  std::string cipher;
  return RunBlowfish(key, text, 1, cipher) ? Base64Text(cipher) : std::string();
}

bool DecipherBase64(const std::string& key, const std::string& base64, std::string& text) {
  std::string bytes;
  return FromBase64(base64, bytes) && RunBlowfish(key, bytes, 0, text);
}

Json::Value ErrorAnswer(const std::vector<int>& codes) {
  Json::Value answer(Json::objectValue);
  answer["allErrorCodes"] = Json::Value(Json::arrayValue);
  for (const int code : codes) {
    Json::Value entry(Json::objectValue);
    entry["errorCode"] = code;
    answer["allErrorCodes"].append(entry);
  }
  return answer;
}

bool ParseMultipart(const std::string& contentType, const std::string& body, std::vector<FormField>& fields,
                    size_t copyAtMost) {
  const std::string boundary = FormBoundary(contentType);
  if (boundary.empty()) return false;
  const std::string delimiter = "--" + boundary;
  // Nothing may stand before the first delimiter. A failure further on leaves the fields read so
  // far, so the list counts only when true is returned.
  if (body.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) return false;
  size_t pos = delimiter.size() + 2;
  fields.clear();
  for (;;) {
    const size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) return false;
    FormField field;
    const std::string head = body.substr(pos, headEnd - pos);
    size_t line = 0;
    while (line <= head.size()) {
      const size_t next = std::min(head.find("\r\n", line), head.size());
      const std::string text = head.substr(line, next - line);
      const size_t colon = text.find(':');
      if (colon != std::string::npos) {
        const std::string name = Lower(text.substr(0, colon));
        const std::string value = text.substr(text.find_first_not_of(' ', colon + 1));
        if (name == "content-disposition") {
          field.name = Parameter(value, "name");
          field.filename = Parameter(value, "filename");
        } else if (name == "content-type") {
          field.contentType = value;
        }
      }
      line = next + 2;
    }
    const size_t valueStart = headEnd + 4;
    // The delimiter ends a value only where a line end or the closing "--" follows it.
    size_t valueEnd = valueStart;
    for (;; ++valueEnd) {
      valueEnd = body.find("\r\n" + delimiter, valueEnd);
      if (valueEnd == std::string::npos) return false;
      // The whole delimiter was just matched, so after is at most body.size() and compare cannot
      // throw. With boundary BB, a "\r\n--BBQ" inside a value is passed over and the search goes
      // on.
      const size_t after = valueEnd + 2 + delimiter.size();
      if (body.compare(after, 2, "--") == 0 || body.compare(after, 2, "\r\n") == 0) break;
    }
    // In "--BB\r\nA: b\r\n\r\nabc\r\n--BB--" the headers end at 10, the value starts at 14 and the
    // next delimiter's line end is at 17: offset 14, length 3. That line end is not part of the
    // value, so an empty file has length 0.
    field.offset = valueStart;
    field.length = valueEnd - valueStart;
    if (field.length <= copyAtMost) field.value = body.substr(valueStart, field.length);
    fields.push_back(std::move(field));
    pos = valueEnd + 2 + delimiter.size();
    if (body.compare(pos, 2, "--") == 0) return true;  // the closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) return false;
    pos += 2;
  }
}

void TransferStore::Attach(ManagementPeer& peer) {
  const std::string path = peer.ServicePath(peer.config().generalService);
  // The handler keeps a bare this, so the store must outlive the peer's use of it.
  peer.AddHandler([this, path](const HttpRequest& request, HttpReply& reply) { return Handle(path, request, reply); });
}

void TransferStore::WaitKept(std::unique_lock<std::mutex>& lock, const std::string& guid) const {
  // Waiting releases mutex_, which the afterSent step needs to finish. Testing by count works
  // because a GUID is erased when its number reaches 0. An answer whose afterSent never ran would
  // leave its waiters here for good.
  kept_.wait(lock, [&] { return guid.empty() ? keeping_.empty() : keeping_.count(guid) == 0; });
}

std::map<std::string, std::string> TransferStore::Parts() const {
  std::unique_lock<std::mutex> lock(mutex_);
  WaitKept(lock, "");
  std::map<std::string, std::string> parts;
  for (const auto& [guid, bytes] : parts_) parts.emplace(guid, *bytes);
  return parts;
}

std::string TransferStore::Put(const std::string& guid, std::string bytes) {
  const std::string md5 = Md5Hex(bytes);
  std::lock_guard<std::mutex> lock(mutex_);
  parts_[guid] = std::make_shared<const std::string>(std::move(bytes));
  return md5;
}

std::vector<Json::Value> TransferStore::UploadRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_;
}

std::vector<std::string> TransferStore::Deleted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deleted_;
}

void TransferStore::FailUploadAt(size_t index, int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The index is matched against uploadCount_, which uploads with an unreadable request do not
  // advance.
  failAt_[index] = code;
}

size_t TransferStore::DigestsOnArrival() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return digestsOnArrival_;
}

// Called both with and without mutex_ held, so it must not lock it.
HttpReply TransferStore::Enciphered(const Json::Value& answer) const {
  HttpReply reply;
  reply.headers.emplace_back("Content-Type", "text/plain");
  reply.body = EncipherBase64(key_, CompactJson(answer));
  return reply;
}

bool TransferStore::Handle(const std::string& transferPath, const HttpRequest& request, HttpReply& reply) {
  if (request.Path() != transferPath) return false;
  if (request.method == "POST" && Lower(request.Header("Content-Type")).rfind("multipart/form-data", 0) == 0) {
    reply = Upload(request);
    return true;
  }
  Json::Value body;
  if (request.method != "GET" || !ParseJsonText(request.body, body) || !body.isObject()) return false;
  const std::string action = body.get("action", "").asString();
  if (action == "downloadDataClient") {
    reply = Download(body);
    return true;
  }
  if (action == "deleteClientData") {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::string guid = body.get("dataGUID", "").asString();
    // Without this wait, a part still being kept would be stored after its deletion and come back.
    WaitKept(lock, guid);
    parts_.erase(guid);
    deleted_.push_back(guid);
    reply = JsonReply(ErrorAnswer({}));
    return true;
  }
  return false;
}

HttpReply TransferStore::Upload(const HttpRequest& request) {
  const std::string contentType = request.Header("Content-Type");
  std::vector<FormField> fields;
  // The file is left in the body and kept once the answer is out.
  constexpr size_t kCopiedValue = 64 * 1024;
  if (!ParseMultipart(contentType, request.body, fields, kCopiedValue)) return JsonReply(ErrorAnswer({}), 400);
  Json::Value upload;
  std::string text;
  const auto requestData =
      std::find_if(fields.begin(), fields.end(), [](const FormField& f) { return f.name == "requestData"; });
  if (requestData == fields.end() || !requestData->filename.empty() || requestData->length > kCopiedValue ||
      !DecipherBase64(key_, requestData->value, text) || !ParseJsonText(text, upload) || !upload.isObject() ||
      upload.get("action", "").asString() != "uploadDataClient") {
    return Enciphered(ErrorAnswer({kRequestUnreadable}));
  }
  const std::string guid = upload.get("dataGUID", "").asString();
  const auto file = std::find_if(fields.begin(), fields.end(),
                                 [&](const FormField& f) { return f.name == guid && !f.filename.empty(); });
  // The agent's file field is its form's last: the wire took the digest of where it would lie as
  // the bytes arrived, which counts only when the parse finds the field exactly there.
  const ArrivalDigest& early = request.arrivalDigest;
  // When the file itself holds a delimiter line, or another field follows it, the parse ends the
  // field before the digested range ends. The lengths then differ, and the MD5 is computed from
  // the body instead.
  const bool onArrival =
      file != fields.end() && early.taken && file->offset == early.offset && file->length == early.length;
  std::string md5;
  if (file != fields.end()) md5 = onArrival ? early.md5 : Md5Hex(request.body.data() + file->offset, file->length);
  // Taken only after the digest, so that hashing a long file does not hold up other requests.
  std::lock_guard<std::mutex> lock(mutex_);
  uploads_.push_back(upload);
  if (onArrival) ++digestsOnArrival_;
  const size_t index = uploadCount_++;
  if (auto fail = failAt_.find(index); fail != failAt_.end()) return Enciphered(ErrorAnswer({fail->second}));
  if (file == fields.end() || md5 != upload.get("md5Hash", "").asString()) {
    return Enciphered(ErrorAnswer({kPartDigestMismatch}));
  }
  HttpReply reply = Enciphered(ErrorAnswer({}));
  // Raised before the answer can leave, so a download sent right after it already finds the GUID
  // here. It is a number because two uploads of one GUID may be pending at once.
  ++keeping_[guid];
  // body is a reference, so the request must stay alive and unchanged until this has run. The
  // offset and length are copied because file points into the local fields.
  reply.afterSent = [this, guid, &body = request.body, offset = file->offset, length = file->length] {
    auto part = std::make_shared<const std::string>(body, offset, length);
    std::lock_guard<std::mutex> lock(mutex_);
    parts_[guid] = std::move(part);
    if (--keeping_[guid] == 0) keeping_.erase(guid);
    // Waiters may want different GUIDs; waking just one could pick one that has to go on waiting.
    kept_.notify_all();
  };
  return reply;
}

HttpReply TransferStore::Download(const Json::Value& request) {
  const std::string guid = request.get("dataGUID", "").asString();
  std::unique_lock<std::mutex> lock(mutex_);
  WaitKept(lock, guid);
  auto part = parts_.find(guid);
  if (part == parts_.end()) return Enciphered(ErrorAnswer({kPartUnknown}));
  HttpReply reply;
  reply.headers.emplace_back("Content-Type", "application/octet-stream");
  // The answer holds its own reference, so the part can be sent without the lock, and a deletion
  // or replacement meanwhile does not take its bytes away.
  reply.sharedBody = part->second;
  return reply;
}

}  // namespace mgmtpeer
