/*
 * Converts bytes to base64 text and back, four characters for every three bytes. The size
 * functions tell a caller how much room to provide: Base64Encode checks that room itself, while
 * Base64Decode has no output size to check and relies on the caller. Both directions work group by
 * group, and nothing is kept between calls.
 */
#include "agent/core/base64.h"

#include <climits>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

char Base64CharFromValue(unsigned value) { return kAlphabet[value & 63]; }

unsigned Base64ValueFromChar(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 26;
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0') + 52;
  if (c == '+') return 62;
  // "/" is 63 by the alphabet; "=", and whatever the decoder blanked out, fall here as well.
  return 63;
}

int Base64EncodedSize(int length) {
  if (length <= 0) return 1;
  // The largest length whose text still fits an int: 1610612733 bytes need 2147483645 characters
  // with the terminator, and one byte more would overflow.
  if (length > (INT_MAX - 1) / 4 * 3) return -1;
  return (length + 2) / 3 * 4 + 1;
}

int Base64DecodedCapacity(int length) {
  if (length <= 0) return 0;
  // Dividing before multiplying keeps this within an int for any length. A partial group counts as
  // whole: 5 characters give 2 groups, so 6 bytes.
  return (length / 4 + (length % 4 != 0)) * 3;
}

int Base64Encode(const unsigned char* bytes, int length, char* output, int outputSize) {
  if (bytes == nullptr || output == nullptr) return -1;
  if (length <= 0) return length;
  const int needed = Base64EncodedSize(length);
  if (needed < 0 || outputSize < needed) return 0;
  char* out = output;
  int i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
    *out++ = kAlphabet[b0 >> 2];
    *out++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *out++ = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    *out++ = kAlphabet[b2 & 63];
  }
  // One or two bytes are left. The missing ones count as zero bits and "=" fills the group: the
  // single byte 0x4D becomes "TQ==".
  if (i < length) {
    const unsigned b0 = bytes[i];
    const unsigned b1 = i + 1 < length ? bytes[i + 1] : 0;
    *out++ = kAlphabet[b0 >> 2];
    *out++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *out++ = i + 1 < length ? kAlphabet[(b1 & 15) << 2] : '=';
    *out++ = '=';
  }
  *out = '\0';
  return 1;
}

int Base64Decode(const char* text, int length, unsigned char* output, int* decodedLength) {
  if (text == nullptr || output == nullptr || decodedLength == nullptr || length <= 0) return 0;
  // A character outside the alphabet is not skipped: it keeps its place as a zero byte (value 63),
  // and positions past the end read as "A". This is the decoder's long-standing behaviour.
  auto at = [&](int i) -> char {
    // "A" has the value 0, so a short last group is completed with zero bits and still gives three
    // bytes: "TQ" decodes to 4D 00 00, "TQ==" to 4D alone.
    if (i >= length) return 'A';
    return IsBase64Char(text[i]) ? text[i] : '\0';
  };
  unsigned char* out = output;
  for (int i = 0; i < length; i += 4) {
    const char c3 = at(i + 2), c4 = at(i + 3);
    const unsigned d1 = Base64ValueFromChar(at(i)), d2 = Base64ValueFromChar(at(i + 1));
    const unsigned d3 = Base64ValueFromChar(c3), d4 = Base64ValueFromChar(c4);
    *out++ = static_cast<unsigned char>((d1 << 2) | (d2 >> 4));
    // Each "=" suppresses only its own byte, and the loop goes on with the next group. The cast
    // drops the bits that already went into the byte before.
    if (c3 != '=') *out++ = static_cast<unsigned char>((d2 << 4) | (d3 >> 2));
    if (c4 != '=') *out++ = static_cast<unsigned char>((d3 << 6) | d4);
  }
  *decodedLength = static_cast<int>(out - output);
  return 1;
}
