// The query scrambler of send-and-receive: each name and value of a query goes through a repeating
// XOR with the query key and a base64 whose last three symbols are this module's own, so that the
// service that reads the queries (with the same key and symbols) gets them back.
#include <string>

#include "agent/core/textconv.h"
#include "deploy/libs/webfetch/webfetch_internal.h"

namespace webfetch {
namespace {

// Limits both the plain bytes and the encoded text. Encoding turns 3 bytes into 4 symbols, so the
// encoded side decides: 2301 bytes give 3068 symbols and pass, 2302 give 3072 and are refused.
constexpr size_t kMaxTextBytes = 3071;
// Applies to the path as given and again to the scrambled result, which is longer.
constexpr size_t kMaxPathChars = 2047;
constexpr size_t kMaxQueryChars = 4095;
constexpr size_t kMaxPartChars = 3072;

// Byte i with key character i modulo the key's length; a zero result keeps the key character, so
// no byte becomes zero (and the same step undoes it).
void RepeatingXor(std::string& bytes) {
  const std::string& key = State().queryKey;
  // An empty key leaves the bytes unchanged and avoids a division by zero in the modulo below.
  if (key.empty()) return;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char k = key[i % key.size()];
    const char x = static_cast<char>(bytes[i] ^ k);
    // With key character 'A' (0x41), 'a' (0x61) becomes 0x20, and the same step turns it back. An
    // 'A' would become zero and stays 'A' in both directions.
    bytes[i] = x == 0 ? k : x;
  }
}

char Symbol(unsigned v) {
  if (v < 26) return static_cast<char>('A' + v);
  if (v < 52) return static_cast<char>('a' + v - 26);
  if (v < 62) return static_cast<char>('0' + v - 52);
  return v == 62 ? kSymbol62 : kSymbol63;
}

unsigned ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
  // Any other character counts as 63, so the text must have passed IsEncodingChar first. Padding
  // lands here too, but Decode leaves out the bytes it stands for.
  return c == kSymbol62 ? 62u : 63u;
}

bool IsEncodingChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == kSymbol62 ||
         c == kSymbol63 || c == kPadding;
}

// Missing bytes of the last group count as zero. "AB" (0x41 0x42) gives the values 16, 20 and 8,
// so "QUI" and one padding symbol.
std::string Encode(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned b0 = static_cast<unsigned char>(bytes[i]);
    const unsigned b1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const unsigned b2 = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    out += Symbol(b0 >> 2);
    out += Symbol(((b0 & 3) << 4) | (b1 >> 4));
    out += i + 1 < bytes.size() ? Symbol(((b1 & 15) << 2) | (b2 >> 6)) : kPadding;
    out += i + 2 < bytes.size() ? Symbol(b2 & 63) : kPadding;
  }
  return out;
}

std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    char c[4];
    for (size_t j = 0; j < 4; ++j) c[j] = i + j < text.size() ? text[i + j] : 'A';
    const unsigned v0 = ValueOf(c[0]), v1 = ValueOf(c[1]), v2 = ValueOf(c[2]), v3 = ValueOf(c[3]);
    out += static_cast<char>((v0 << 2) | (v1 >> 4));
    if (c[2] != kPadding) out += static_cast<char>(((v1 & 15) << 4) | (v2 >> 2));
    if (c[3] != kPadding) out += static_cast<char>(((v2 & 3) << 6) | v3);
  }
  return out;
}

}  // namespace

// Characters after the 25th are dropped. The key is module state, so it applies to each scrambling
// and unscrambling that follows.
void SetQueryKey(const std::string& key) { State().queryKey = key.substr(0, 25); }

bool ScrambleText(const std::wstring& text, std::wstring& out) {
  std::string bytes;
  if (!ConvertWideToUTF8Exact(text, bytes) || bytes.empty() || bytes.size() > kMaxTextBytes) return false;
  RepeatingXor(bytes);
  const std::string encoded = Encode(bytes);
  if (encoded.size() > kMaxTextBytes) return false;
  out.assign(encoded.begin(), encoded.end());  // the symbols are ASCII
  return true;
}

bool UnscrambleText(const std::wstring& text, std::wstring& out) {
  std::string narrow;
  for (wchar_t c : text) {
    // The range test comes before the cast, which would otherwise cut a character such as 0x141
    // down to 'A'.
    if (c > 0x7F || !IsEncodingChar(static_cast<char>(c))) return false;
    narrow += static_cast<char>(c);
  }
  if (narrow.empty() || narrow.size() > kMaxTextBytes) return false;
  std::string bytes = Decode(narrow);
  // Reverses ScrambleText's steps: first the symbols, then the XOR, then UTF-8. Text made with a
  // different key does not come back as it was.
  RepeatingXor(bytes);
  return ConvertUTF8ToWideExact(bytes, out);
}

// Scrambles what follows the last '?', or the whole path if there is none. Returns false if there
// is no pair to scramble; out may then hold a partial result.
bool ScramblePath(const std::wstring& path, std::wstring& out) {
  if (path.size() > kMaxPathChars) return false;
  const size_t mark = path.rfind(L'?');
  const std::wstring query = mark == std::wstring::npos ? path : path.substr(mark + 1);
  out = mark == std::wstring::npos ? std::wstring() : path.substr(0, mark + 1);
  if (query.size() > kMaxQueryChars) return false;
  bool any = false;
  size_t at = 0;
  // The last pair ends at the query's size, which sets at to one past it and ends the loop.
  while (at <= query.size()) {
    size_t end = query.find(L'&', at);
    if (end == std::wstring::npos) end = query.size();
    const std::wstring pair = query.substr(at, end - at);
    at = end + 1;
    // Empty pairs are dropped, so "a=1&&b=2" comes out as two pairs.
    if (pair.empty()) continue;
    const size_t eq = pair.find(L'=');
    const std::wstring name = pair.substr(0, eq);
    const std::wstring value = eq == std::wstring::npos ? std::wstring() : pair.substr(eq + 1);
    if (name.size() >= kMaxPartChars || value.size() >= kMaxPartChars) return false;
    std::wstring scrambled;
    // ScrambleText refuses empty text, so a pair without a name, such as "=5", fails the whole
    // path.
    if (!ScrambleText(name, scrambled)) return false;
    if (any) out += L'&';
    out += scrambled + L"=";
    // An empty value is allowed and is not scrambled: both "a" and "a=" become the scrambled name
    // followed by "=".
    if (!value.empty()) {
      if (!ScrambleText(value, scrambled)) return false;
      out += scrambled;
    }
    any = true;
    if (out.size() > kMaxPathChars) return false;
  }
  return any;
}

}  // namespace webfetch
