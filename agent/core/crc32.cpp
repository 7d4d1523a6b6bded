#include "agent/core/crc32.h"

#include <cstring>
#include <string>

#include "agent/core/textconv.h"

void InitCrc32Table(uint32_t* table) {
  if (table == nullptr) return;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i;
    for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    table[i] = v;
  }
}

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;
// Long input runs in three lanes of this many bytes at once, so that the lanes' look-ups overlap.
constexpr uint32_t kLane = 4096;

// a * b modulo the polynomial, both in the reflected order of the sum (bit 31 is x^0).
uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// Sixteen tables for the standard polynomial: entry k of table j is the sum of byte k followed by j
// zero bytes, so sixteen bytes are folded in one step of independent look-ups (slicing by 16).
struct SliceTables {
  uint32_t t[16][256];
  uint32_t laneShift;  // x^(8 * kLane): moves a lane's sum past the next lane's bytes
  SliceTables() {
    InitCrc32Table(t[0]);
    for (int i = 0; i < 256; ++i) {
      for (int j = 1; j < 16; ++j) t[j][i] = (t[j - 1][i] >> 8) ^ t[0][t[j - 1][i] & 0xFF];
    }
    // x^(2^15) = x^(8 * kLane), by squaring x fifteen times.
    static_assert(8 * kLane == 1u << 15);
    laneShift = 1u << 30;
    for (int square = 0; square < 15; ++square) laneShift = MultiplyModP(laneShift, laneShift);
  }
};

const SliceTables& Slices() {
  static const SliceTables tables;
  return tables;
}

// Below this the comparison of the caller's table costs more than the faster method saves.
constexpr uint32_t kSliceMinimum = 64;

inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap64(v);
  return v;
}

inline uint32_t Step16(const uint32_t (*t)[256], const unsigned char* bytes, uint32_t c) {
  const uint64_t a = Load64(bytes) ^ c, b = Load64(bytes + 8);
  return t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][(a >> 24) & 0xFF] ^
         t[11][(a >> 32) & 0xFF] ^ t[10][(a >> 40) & 0xFF] ^ t[9][(a >> 48) & 0xFF] ^ t[8][a >> 56] ^ t[7][b & 0xFF] ^
         t[6][(b >> 8) & 0xFF] ^ t[5][(b >> 16) & 0xFF] ^ t[4][(b >> 24) & 0xFF] ^ t[3][(b >> 32) & 0xFF] ^
         t[2][(b >> 40) & 0xFF] ^ t[1][(b >> 48) & 0xFF] ^ t[0][b >> 56];
}

uint32_t SliceSum(const SliceTables& tables, const unsigned char* bytes, uint32_t length, uint32_t c) {
  const auto* t = tables.t;
  // The sum is linear: that of A followed by B is A's shifted past B's length plus B's from zero, so
  // three lanes can run side by side and be joined after each block.
  for (; length >= 3 * kLane; bytes += 3 * kLane, length -= 3 * kLane) {
    uint32_t c1 = 0, c2 = 0;
    for (uint32_t at = 0; at < kLane; at += 16) {
      c = Step16(t, bytes + at, c);
      c1 = Step16(t, bytes + kLane + at, c1);
      c2 = Step16(t, bytes + 2 * kLane + at, c2);
    }
    c = MultiplyModP(tables.laneShift, MultiplyModP(tables.laneShift, c) ^ c1) ^ c2;
  }
  for (; length >= 16; bytes += 16, length -= 16) c = Step16(t, bytes, c);
  for (; length != 0; ++bytes, --length) c = t[0][(c ^ *bytes) & 0xFF] ^ (c >> 8);
  return c;
}

}  // namespace

bool UpdateCrc32(const uint32_t* table, const unsigned char* bytes, uint32_t length, uint32_t* crc) {
  if (table == nullptr || bytes == nullptr || crc == nullptr) return false;
  uint32_t c = *crc;
  // The caller's table is the standard one in every use; the faster method applies only when it is,
  // so any other table still gives exactly its own sum.
  if (length >= kSliceMinimum && std::memcmp(table, Slices().t[0], sizeof Slices().t[0]) == 0) {
    *crc = SliceSum(Slices(), bytes, length, c);
    return true;
  }
  for (; length != 0; ++bytes, --length) c = table[(c ^ *bytes) & 0xFF] ^ (c >> 8);
  *crc = c;
  return true;
}

bool GetBufferCrc32(const uint32_t* table, const unsigned char* bytes, uint32_t length, uint32_t* crc) {
  if (crc == nullptr) return false;
  uint32_t c = 0xFFFFFFFFu;
  if (!UpdateCrc32(table, bytes, length, &c)) return false;
  *crc = c;
  return true;
}

bool GetStringCrc32A(const uint32_t* table, const char* text, uint32_t* crc) {
  if (text == nullptr || crc == nullptr) return false;
  uint32_t c = 0xFFFFFFFFu;
  if (!UpdateCrc32(table, reinterpret_cast<const unsigned char*>(text),
                   static_cast<uint32_t>(std::char_traits<char>::length(text)), &c)) {
    return false;
  }
  *crc = ~c;
  return true;
}

bool GetStringCrc32W(const uint32_t* table, const wchar_t* text, uint32_t* crc) {
  if (text == nullptr || crc == nullptr) return false;
  // The sum covers the text as the system stores wide text: UTF-16, low byte first.
  std::string bytes;
  if (!ConvertWideToUTF16LE(text, bytes)) return false;
  uint32_t c = 0xFFFFFFFFu;
  if (!UpdateCrc32(table, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                   &c)) {
    return false;
  }
  *crc = ~c;
  return true;
}

uint32_t SwapNibbles(unsigned char* buffer, uint32_t length) {
  if (buffer == nullptr) return 0;
  for (uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>((buffer[i] << 4) | (buffer[i] >> 4));
  return length;
}

const uint32_t* StandardCrc32Table() {
  static const struct Table {
    uint32_t entries[256];
    Table() { InitCrc32Table(entries); }
  } table;
  return table.entries;
}
