#include "agent/core/ciphertext.h"

#include <string.h>  // explicit_bzero: a wipe the compiler may not drop

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/core/base64.h"
#include "agent/core/blowfish.h"

namespace {

// The longest base64 text taken: the text of kCipherTextMaxBytes cipher bytes.
constexpr size_t kMaxBase64 = (kCipherTextMaxBytes + 2) / 3 * 4;

// Work bytes that hold plain text or its cipher, wiped when the call ends on whatever path.
class WipedBytes {
 public:
  explicit WipedBytes(size_t size = 0) : bytes_(size, 0) {}
  ~WipedBytes() { Wipe(); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  // Room for `size` zero bytes; whatever was held before is wiped first.
  void Reset(size_t size) {
    Wipe();
    bytes_.assign(size, 0);
  }

 private:
  void Wipe() {
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
  }

  std::vector<unsigned char> bytes_;
};

// The key schedule of one call, wiped when the call ends. Keys longer than Blowfish takes are cut.
class Schedule {
 public:
  explicit Schedule(std::string_view key) {
    const auto length = static_cast<unsigned>(std::min<size_t>(key.size(), kBlowfishMaxKeyBytes));
    BlowfishSetKey(&context_, reinterpret_cast<const unsigned char*>(key.data()), length);
  }
  ~Schedule() { explicit_bzero(&context_, sizeof(context_)); }
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  const BlowfishContext* get() const { return &context_; }

 private:
  BlowfishContext context_{};
};

// PKCS#5: the last byte gives the pad count, 1 to 8, and every pad byte holds it.
bool PaddingHolds(const unsigned char* bytes, size_t length) {
  const unsigned pad = bytes[length - 1];
  if (pad == 0 || pad > 8) return false;
  for (size_t i = length - pad; i < length; ++i) {
    if (bytes[i] != pad) return false;
  }
  return true;
}

// Cipher bytes, deciphered in place into the plain text, in one wiped buffer.
class Deciphered {
 public:
  // The system's decoder over the whole text, into the capacity it names for that length.
  CipherTextStatus Decode(std::string_view base64) {
    if (base64.empty()) return CipherTextStatus::kRefused;
    if (base64.size() > kMaxBase64) return CipherTextStatus::kTooLong;
    const int length = static_cast<int>(base64.size());
    bytes_.Reset(static_cast<size_t>(Base64DecodedCapacity(length)));
    int decoded = 0;
    Base64Decode(base64.data(), length, bytes_.data(), &decoded);
    length_ = static_cast<size_t>(decoded);
    return CipherTextStatus::kOk;
  }

  CipherTextStatus Copy(const unsigned char* cipher, size_t length) {
    if (cipher == nullptr && length != 0) return CipherTextStatus::kRefused;
    if (length > kCipherTextMaxBytes) return CipherTextStatus::kTooLong;
    bytes_.Reset(length);
    if (length != 0) std::memcpy(bytes_.data(), cipher, length);
    length_ = length;
    return CipherTextStatus::kOk;
  }

  // Deciphers when the cipher bytes are whole blocks that fit `room`, and checks the padding.
  CipherTextStatus Decipher(std::string_view key, size_t room) {
    if (key.empty()) return CipherTextStatus::kRefused;
    if (length_ == 0 || length_ % 8 != 0) return CipherTextStatus::kNotBlocks;
    if (room < length_) return CipherTextStatus::kNoRoom;
    const Schedule schedule(key);
    BlowfishDecryptBlocks(schedule.get(), bytes_.data(), static_cast<unsigned>(length_));
    if (!PaddingHolds(bytes_.data(), length_)) return CipherTextStatus::kBadPadding;
    const auto* text = reinterpret_cast<const char*>(bytes_.data());
    text_ = std::string_view(text, strnlen(text, length_ - bytes_.data()[length_ - 1]));
    return CipherTextStatus::kOk;
  }

  CipherTextStatus DecodeAndDecipher(std::string_view key, std::string_view base64, size_t room) {
    const CipherTextStatus status = Decode(base64);
    return status == CipherTextStatus::kOk ? Decipher(key, room) : status;
  }

  // The plain text up to its first zero byte.
  std::string_view text() const { return text_; }

 private:
  WipedBytes bytes_;
  size_t length_ = 0;
  std::string_view text_;
};

}  // namespace

size_t CipherTextSize(size_t plainLength) {
  if (plainLength == 0 || plainLength >= kCipherTextMaxBytes) return 0;
  const unsigned padded = BlowfishPaddedSize(static_cast<unsigned>(plainLength));
  return static_cast<size_t>(Base64EncodedSize(static_cast<int>(padded)));
}

CipherTextStatus EncipherText(std::string_view key, std::string_view plain, char* out, size_t outSize) {
  if (key.empty() || plain.empty() || out == nullptr) return CipherTextStatus::kRefused;
  const size_t needed = CipherTextSize(plain.size());
  if (needed == 0) return CipherTextStatus::kTooLong;
  if (outSize < needed) return CipherTextStatus::kNoRoom;
  // The padded plain text is enciphered in place in one wiped buffer.
  const unsigned padded = BlowfishPaddedSize(static_cast<unsigned>(plain.size()));
  const size_t pad = padded - plain.size();
  WipedBytes block(padded);
  std::memcpy(block.data(), plain.data(), plain.size());
  std::memset(block.data() + plain.size(), static_cast<int>(pad), pad);
  const Schedule schedule(key);
  BlowfishEncryptInPlace(schedule.get(), block.data(), padded);
  Base64Encode(block.data(), static_cast<int>(padded), out, static_cast<int>(needed));
  return CipherTextStatus::kOk;
}

CipherTextStatus EncipherText(std::string_view key, std::string_view plain, std::string& base64) {
  const size_t needed = CipherTextSize(plain.size());
  std::vector<char> text(std::max<size_t>(needed, 1));
  const CipherTextStatus status = EncipherText(key, plain, text.data(), needed);
  if (status == CipherTextStatus::kOk) base64.assign(text.data(), needed - 1);
  return status;
}

CipherTextStatus DecipherText(std::string_view key, std::string_view base64, char* out, size_t outSize) {
  if (out == nullptr) return CipherTextStatus::kRefused;
  Deciphered work;
  const CipherTextStatus status = work.DecodeAndDecipher(key, base64, outSize);
  if (status != CipherTextStatus::kOk) return status;
  const std::string_view text = work.text();
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return status;
}

CipherTextStatus DecipherText(std::string_view key, std::string_view base64, std::string& plain) {
  Deciphered work;
  const CipherTextStatus status = work.DecodeAndDecipher(key, base64, SIZE_MAX);
  if (status == CipherTextStatus::kOk) plain.assign(work.text());
  return status;
}

CipherTextStatus DecipherTextBytes(std::string_view key, const unsigned char* cipher, size_t length,
                                   std::string& plain) {
  Deciphered work;
  CipherTextStatus status = work.Copy(cipher, length);
  if (status == CipherTextStatus::kOk) status = work.Decipher(key, SIZE_MAX);
  if (status == CipherTextStatus::kOk) plain.assign(work.text());
  return status;
}
