/*
 * Wraps OpenSSL as an independent reference for Blowfish-ECB, MD5, base64 and random bytes, and
 * adds hex conversion for test vectors. Binary data travels in std::string in both directions, and
 * an OpenSSL failure becomes a std::runtime_error. Both Blowfish directions share Run, which gets
 * its cipher from BlowfishEcb.
 */
#include "openssl_reference.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace reference {
namespace {

const EVP_CIPHER* BlowfishEcb() {
  // Set up once, on first use, and kept for the life of the process. Loading a provider explicitly
  // stops OpenSSL from loading the default one by itself, so both are named. If the fetch throws,
  // the static stays unset and the next call tries again.
  static const EVP_CIPHER* cipher = [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
    if (c == nullptr) throw std::runtime_error("OpenSSL has no BF-ECB (legacy provider missing)");
    return c;
  }();
  return cipher;
}

std::string Run(const std::string& key, const std::string& text, int encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // One block more than the text, the room EVP_CipherUpdate may ask for.
  std::string out(text.size() + 8, '\0');
  int n = 0, tail = 0;
  // The first call sets the cipher alone. Blowfish keys vary in length, so the length has to be
  // set before the second call supplies the key; otherwise the cipher's default length would
  // apply. With padding off, a text that is not a multiple of 8 makes the final step fail, and Run
  // throws.
  if (!EVP_CipherInit_ex(ctx.get(), BlowfishEcb(), nullptr, nullptr, nullptr, encrypt) ||
      !EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) ||
      !EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                         encrypt) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
      !EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) ||
      !EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail)) {
    throw std::runtime_error("OpenSSL Blowfish failed");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

std::string BlowfishEcbEncrypt(const std::string& key, const std::string& text) { return Run(key, text, 1); }
std::string BlowfishEcbDecrypt(const std::string& key, const std::string& text) { return Run(key, text, 0); }

std::string Md5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr)) throw std::runtime_error("MD5");
  return std::string(reinterpret_cast<char*>(digest), n);
}

std::string Base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus the null that EVP_EncodeBlock
  // writes. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8 and the resize drops the null.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n != 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes");
  }
  return out;
}

}  // namespace reference

std::string FromHex(const std::string& hex) {
  std::string out;
  // Takes two digits at a time and ignores an odd last one, so "0a1" gives the single byte 0x0a.
  // std::stoi throws if a pair does not start with a number.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would give a negative index after the shift. For
  // example, 0xd4 gives index 13, 'd', then 4, '4'.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}
