#include "support/agentutil/clientdb/binarycodec.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned char kEscape = 0x01;
constexpr unsigned char kQuote = 0x27;

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// True when a byte of `word` is 0 or 1 (the terminator or the escape); exact, no false alarms.
bool HasByteBelowTwo(uint64_t word) { return ((word - 2 * kOnes) & ~word & kHighBits) != 0; }

}  // namespace

int EncodeBinary(const unsigned char* in, int length, unsigned char* out) {
  if (length <= 0) {
    out[0] = 'x';
    out[1] = 0;
    return 1;
  }
  int count[256] = {};
  for (int i = 0; i < length; ++i) count[in[i]]++;

  // The offset that turns the fewest bytes into 0, 1 or the quote; the lowest one wins a tie.
  // Some candidate always costs less than `length`: all of them together cost at most 3 * length.
  int best = length;
  int offset = 0;
  for (int candidate = 1; candidate < 256; ++candidate) {
    if (candidate == kQuote) continue;
    const int cost = count[candidate] + count[(candidate + 1) & 0xff] + count[(candidate + kQuote) & 0xff];
    if (cost < best) {
      best = cost;
      offset = candidate;
      if (best == 0) break;
    }
  }

  int j = 0;
  out[j++] = static_cast<unsigned char>(offset);
  for (int i = 0; i < length; ++i) {
    const auto v = static_cast<unsigned char>(in[i] - offset);
    if (v == 0) {
      out[j++] = kEscape;
      out[j++] = 0x01;
    } else if (v == 1) {
      out[j++] = kEscape;
      out[j++] = 0x02;
    } else if (v == kQuote) {
      out[j++] = kEscape;
      out[j++] = 0x03;
    } else {
      out[j++] = v;
    }
  }
  out[j] = 0;
  return j;
}

int DecodeBinary(const unsigned char* in, unsigned char* out) {
  const unsigned char offset = in[0];
  if (offset == 0) return -1;
  const size_t end = std::strlen(reinterpret_cast<const char*>(in));
  const uint64_t offsets = kOnes * offset;
  size_t i = 1;
  int j = 0;
  while (i < end) {
    // Eight bytes at a time while none of them is an escape: each is shifted back by the offset,
    // byte by byte without carries. Loaded whole before the store, so decoding in place (the
    // output stays behind the input) reads nothing already overwritten.
    if (end - i >= 8) {
      uint64_t word;
      std::memcpy(&word, in + i, 8);
      if (!HasByteBelowTwo(word)) {
        const uint64_t sum = ((word & ~kHighBits) + (offsets & ~kHighBits)) ^ ((word ^ offsets) & kHighBits);
        std::memcpy(out + j, &sum, 8);
        i += 8;
        j += 8;
        continue;
      }
    }
    unsigned char v = in[i];
    if (v == kEscape) {
      switch (in[++i]) {
        case 0x01:
          v = 0;
          break;
        case 0x02:
          v = 1;
          break;
        case 0x03:
          v = kQuote;
          break;
        default:
          return -1;  // the terminator after an escape included
      }
    }
    out[j++] = static_cast<unsigned char>(v + offset);
    ++i;
  }
  return j;
}
