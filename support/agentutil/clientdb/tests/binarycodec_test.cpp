#include "support/agentutil/clientdb/binarycodec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Encode(const Bytes& in) {
  Bytes out(static_cast<size_t>(BinaryEncodedCapacity(static_cast<int>(in.size()))), 0xEE);
  const int length = EncodeBinary(in.data(), static_cast<int>(in.size()), out.data());
  EXPECT_EQ(out[static_cast<size_t>(length)], 0) << "terminator";
  out.resize(static_cast<size_t>(length));
  return out;
}

Bytes AllByteValues() {
  Bytes bytes(256);
  for (int i = 0; i < 256; ++i) bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
  return bytes;
}

// Encodings that databases of earlier agents hold: these bytes must never change.
TEST(BinaryCodec, KnownEncodings) {
  struct Case {
    const char* name;
    Bytes in;
    int offset;
    size_t length;
    Bytes exact;  // empty: only offset and length are checked
  };
  const std::vector<Case> cases = {
      {"abc", {'a', 'b', 'c'}, 0x01, 4, {0x01, 0x60, 0x61, 0x62}},
      {"zero one quote", {0x00, 0x01, 0x27}, 0x02, 4, {0x02, 0xFE, 0xFF, 0x25}},
      {"300 quotes", Bytes(300, 0x27), 0x01, 301, {}},
      {"every byte once", AllByteValues(), 0x01, 260, {}},
      {"empty", {}, 'x', 1, {'x'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes encoded = Encode(c.in);
    ASSERT_EQ(encoded.size(), c.length);
    EXPECT_EQ(encoded[0], c.offset);
    if (!c.exact.empty()) {
      EXPECT_EQ(encoded, c.exact);
    }
  }
}

TEST(BinaryCodec, EveryByteOnceEscapesExactlyTheThreeSpecialValues) {
  const Bytes encoded = Encode(AllByteValues());
  // Offset 1 maps the bytes 1, 2 and 0x28 onto 0, 1 and the quote.
  int escapes = 0;
  for (size_t i = 1; i < encoded.size(); ++i) {
    if (encoded[i] == 0x01) {
      ++escapes;
      ++i;
    }
  }
  EXPECT_EQ(escapes, 3);
}

// Round trips over records of every shape the database meets (text, zero-filled blocks, digests,
// random bytes), checking that the text can always sit inside a quoted SQL literal and that the
// buffer size the field reserves always suffices.
TEST(BinaryCodec, RoundTripsAndNeverHoldsZeroOrQuote) {
  std::mt19937 random(7);
  std::vector<Bytes> inputs = {AllByteValues(), Bytes(8192, 0), Bytes(1, 0x27), Bytes(1, 0x00), Bytes(1, 0x01)};
  for (int n : {1, 2, 3, 16, 63, 254, 255, 1000, 5206}) {
    Bytes bytes(static_cast<size_t>(n));
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    inputs.push_back(bytes);
    // Few distinct values: the costliest case for the choice of offset.
    for (auto& b : bytes) b = static_cast<unsigned char>(random() % 3);
    inputs.push_back(bytes);
  }
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    const Bytes encoded = Encode(in);
    EXPECT_LE(encoded.size() + 1, static_cast<size_t>(BinaryEncodedCapacity(static_cast<int>(in.size()))));
    for (unsigned char c : encoded) {
      ASSERT_NE(c, 0x00);
      ASSERT_NE(c, 0x27);
    }
    Bytes text = encoded;
    text.push_back(0);
    const int length = DecodeBinary(text.data(), text.data());  // in place
    ASSERT_EQ(length, static_cast<int>(in.size()));
    EXPECT_EQ(Bytes(text.begin(), text.begin() + length), in);
  }
}

// Decoding takes long runs without escapes several bytes at a time: an escape (or the end) at every
// position within and across those runs, every offset and byte value (carries between bytes).
TEST(BinaryCodec, DecodesEscapesAtEveryPositionAndEveryOffset) {
  // The format read one byte at a time, as written.
  const auto reference = [](const Bytes& text) {
    Bytes out;
    for (size_t i = 1; text[i] != 0; ++i) {
      unsigned char v = text[i];
      if (v == 0x01) v = text[++i] == 0x01 ? 0 : text[i] == 0x02 ? 1 : 0x27;
      out.push_back(static_cast<unsigned char>(v + text[0]));
    }
    return out;
  };
  std::mt19937 random(11);
  for (int offset : {1, 2, 0x27, 0x7f, 0x80, 0xd9, 0xff}) {
    for (size_t length = 0; length <= 40; ++length) {
      for (size_t escapeAt = 0; escapeAt <= length; ++escapeAt) {
        Bytes text = {static_cast<unsigned char>(offset)};
        for (size_t k = 0; k < length; ++k) {
          if (k == escapeAt) {
            text.push_back(0x01);
            text.push_back(static_cast<unsigned char>(1 + k % 3));
          }
          text.push_back(static_cast<unsigned char>(2 + random() % 254));  // never 0 or 1
        }
        if (escapeAt == length) {  // the last byte escaped
          text.push_back(0x01);
          text.push_back(0x03);
        }
        text.push_back(0);
        SCOPED_TRACE(testing::Message() << "offset " << offset << ", length " << length << ", escape at " << escapeAt);
        const Bytes expected = reference(text);
        Bytes out(text.size(), 0xAA);
        ASSERT_EQ(DecodeBinary(text.data(), out.data()), static_cast<int>(expected.size()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
        Bytes inPlace = text;
        ASSERT_EQ(DecodeBinary(inPlace.data(), inPlace.data()), static_cast<int>(expected.size()));
        EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
      }
    }
  }
}

TEST(BinaryCodec, DecodingRefusesWhatIsNoEncoding) {
  struct Case {
    const char* name;
    std::string text;
    int result;
  };
  const std::vector<Case> cases = {
      {"the empty record", "x", 0},
      {"escape then terminator", std::string("\x05\x61\x01", 3), -1},
      {"escape then 4", std::string("\x05\x01\x04", 3), -1},
      {"empty text", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes text(c.text.begin(), c.text.end());
    text.push_back(0);
    Bytes out(text.size() + 1);
    EXPECT_EQ(DecodeBinary(text.data(), out.data()), c.result);
  }
}

}  // namespace
