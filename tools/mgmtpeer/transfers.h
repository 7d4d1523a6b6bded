// The peer's side of transfers in parts, on the data-transfer path (the general service): uploads
// as multipart forms whose "requestData" field is deciphered and whose file field is kept in a part
// store once its MD5 matches; downloads of stored parts, one GET per part; deletion of parts; and
// error answers enciphered as the agent reads them. Ciphering uses OpenSSL's Blowfish, independent
// of the agent's own code.
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/mgmtpeer/peer.h"

namespace mgmtpeer {

inline constexpr const char kDefaultTransferKey[] = "ZRTMWXNAHOPL3862";

// Error codes the store answers with.
inline constexpr int kPartDigestMismatch = 30010;  // an uploaded part did not match its md5Hash
inline constexpr int kPartUnknown = 30020;         // a download of a GUID the store does not hold
inline constexpr int kRequestUnreadable = 30030;   // requestData could not be deciphered or read

// Standard base64 of bytes.
std::string Base64Text(const std::string& bytes);
// Blowfish-ECB with PKCS#5 padding under `key`, as base64; and back (false when it does not decipher).
std::string EncipherBase64(const std::string& key, const std::string& text);
bool DecipherBase64(const std::string& key, const std::string& base64, std::string& text);

// One field of a multipart form.
struct FormField {
  std::string name;
  std::string filename;  // empty for a text field
  std::string contentType;
  std::string value;  // empty when longer than the parse was asked to copy
  size_t offset = 0;  // where the value starts in the body
  size_t length = 0;  // the value's length in the body
};
// The fields of a multipart/form-data body; false when the body does not follow the boundary.
// Values longer than `copyAtMost` are left in the body (found by offset and length).
bool ParseMultipart(const std::string& contentType, const std::string& body, std::vector<FormField>& fields,
                    size_t copyAtMost = SIZE_MAX);

class TransferStore {
 public:
  explicit TransferStore(std::string key = kDefaultTransferKey) : key_(std::move(key)) {}
  // Answers the data-transfer path of the peer (its general service).
  void Attach(ManagementPeer& peer);

  // Parts by data GUID.
  std::map<std::string, std::string> Parts() const;
  // A part to be downloaded; its MD5 text comes back.
  std::string Put(const std::string& guid, std::string bytes);
  // The deciphered requests of the uploads, in order.
  std::vector<Json::Value> UploadRequests() const;
  std::vector<std::string> Deleted() const;
  // The upload of the part with this index (0-based, counted over the store's life) is answered
  // with the error code instead of being stored.
  void FailUploadAt(size_t index, int code);
  // Uploads whose file digest was the one taken as the body arrived (not read again afterwards).
  size_t DigestsOnArrival() const;

 private:
  bool Handle(const std::string& transferPath, const HttpRequest& request, HttpReply& reply);
  HttpReply Upload(const HttpRequest& request);
  HttpReply Download(const Json::Value& request);
  // Waits (holding `lock` on mutex_) until no part with this GUID, or none at all for "", is still
  // being kept.
  void WaitKept(std::unique_lock<std::mutex>& lock, const std::string& guid) const;
  HttpReply Enciphered(const Json::Value& answer) const;

  std::string key_;
  mutable std::mutex mutex_;
  // Shared with the answers that are sending a part, so that a download does not copy it.
  std::map<std::string, std::shared_ptr<const std::string>> parts_;
  // Uploads answered whose part is still being kept, by GUID: a download, a deletion or a look at
  // the parts waits for them.
  std::map<std::string, int> keeping_;
  mutable std::condition_variable kept_;
  std::vector<Json::Value> uploads_;
  std::vector<std::string> deleted_;
  std::map<size_t, int> failAt_;
  size_t uploadCount_ = 0;
  size_t digestsOnArrival_ = 0;
};

// {"allErrorCodes": [{"errorCode": code}, ...]}; an empty list for no codes.
Json::Value ErrorAnswer(const std::vector<int>& codes);

}  // namespace mgmtpeer
