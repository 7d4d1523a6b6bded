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
