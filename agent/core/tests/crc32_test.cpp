#include "agent/core/crc32.h"
#include "failing_reads.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/testkit.h"

namespace {

class Crc32 : public ::testing::Test {
 protected:
  void SetUp() override { InitCrc32Table(table); }
  uint32_t table[256];
};

const unsigned char* Bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

TEST_F(Crc32, TableOfTheReflectedPolynomial) {
  struct Case {
    int index;
    uint32_t value;
  } cases[] = {{0, 0}, {1, 0x77073096}, {2, 0xEE0E612C}, {128, 0xEDB88320}, {255, 0x2D02EF8D}};
  for (const auto& c : cases) EXPECT_EQ(table[c.index], c.value) << c.index;
}

TEST_F(Crc32, StartAndFinalValuesOfEachEntryPoint) {
  uint32_t crc = 0;
  // The standard check value: start all ones, invert at the end.
  crc = 0xFFFFFFFF;
  ASSERT_TRUE(UpdateCrc32(table, Bytes("123456789"), 9, &crc));
  EXPECT_EQ(~crc, 0xCBF43926u);

  struct Case {
    const char* what;
    bool ok;
    uint32_t crc, expected;
  };
  uint32_t buffer = 0, narrow = 0, wide = 0, digits = 0, empty = 0;
  const Case cases[] = {
      {"buffer: not inverted", GetBufferCrc32(table, Bytes("abc"), 3, &buffer), buffer, 0xCADBBE3D},
      {"narrow text: inverted", GetStringCrc32A(table, "abc", &narrow), narrow, 0x352441C2},
      {"narrow digits", GetStringCrc32A(table, "123456789", &digits), digits, 0xCBF43926},
      {"wide text: six UTF-16LE bytes", GetStringCrc32W(table, L"abc", &wide), wide, 0xAD957AB0},
      {"empty text", GetStringCrc32A(table, "", &empty), empty, 0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.ok) << c.what;
    EXPECT_EQ(c.crc, c.expected) << c.what;
  }
}

TEST_F(Crc32, RunningValueContinuesAcrossCalls) {
  uint32_t split = 0xFFFFFFFF, whole = 0xFFFFFFFF;
  ASSERT_TRUE(UpdateCrc32(table, Bytes("ab"), 2, &split));
  ASSERT_TRUE(UpdateCrc32(table, Bytes("c"), 1, &split));
  ASSERT_TRUE(UpdateCrc32(table, Bytes("abc"), 3, &whole));
  EXPECT_EQ(split, whole);
  // A wide character beyond the 16-bit range counts as its surrogate pair.
  uint32_t pair = 0, bytes = 0xFFFFFFFF;
  ASSERT_TRUE(GetStringCrc32W(table, L"\U0001F600", &pair));
  ASSERT_TRUE(UpdateCrc32(table, Bytes("\x3d\xd8\x00\xde"), 4, &bytes));
  EXPECT_EQ(pair, ~bytes);
}

TEST_F(Crc32, BadInputLeavesTheValueUntouched) {
  uint32_t crc = 0x12345678;
  EXPECT_FALSE(UpdateCrc32(table, nullptr, 3, &crc));
  EXPECT_FALSE(UpdateCrc32(table, Bytes("abc"), 3, nullptr));
  EXPECT_FALSE(UpdateCrc32(nullptr, Bytes("abc"), 3, &crc));
  EXPECT_FALSE(GetBufferCrc32(table, nullptr, 0, &crc));
  EXPECT_FALSE(GetStringCrc32A(table, nullptr, &crc));
  EXPECT_FALSE(GetStringCrc32W(table, nullptr, &crc));
  EXPECT_FALSE(GetStringCrc32W(table, L"x", nullptr));
  EXPECT_EQ(crc, 0x12345678u);
}

// The sum bit by bit, with no table: the reference for the table-driven methods.
uint32_t BitwiseCrc(uint32_t poly, uint32_t c, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
  }
  return c;
}

// Long buffers take a method of several bytes a step: every length and start offset around its
// step and threshold, whole or split at any point, must give the bit-by-bit sum.
TEST_F(Crc32, EveryLengthAndOffsetMatchesTheBitwiseSum) {
  std::string data(30000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto* base = Bytes(data.c_str());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length + offset <= 300; ++length) {
      uint32_t crc = 0x1234ABCD;
      ASSERT_TRUE(UpdateCrc32(table, base + offset, static_cast<uint32_t>(length), &crc));
      ASSERT_EQ(crc, BitwiseCrc(0xEDB88320u, 0x1234ABCD, base + offset, length)) << offset << "+" << length;
    }
  }
  const uint32_t whole = BitwiseCrc(0xEDB88320u, 0xFFFFFFFF, base, data.size());
  // Past three blocks of 4 KiB the input runs in lanes joined afterwards.
  for (size_t length : {12287u, 12288u, 12289u, 24576u + 17u, 30000u - 3u}) {
    uint32_t crc = 0x89ABCDEF;
    ASSERT_TRUE(UpdateCrc32(table, base + 3, static_cast<uint32_t>(length), &crc));
    EXPECT_EQ(crc, BitwiseCrc(0xEDB88320u, 0x89ABCDEF, base + 3, length)) << length;
  }
  for (size_t split : {1u, 63u, 64u, 65u, 100u, 777u, 12288u, 29999u}) {
    uint32_t crc = 0xFFFFFFFF;
    UpdateCrc32(table, base, static_cast<uint32_t>(split), &crc);
    UpdateCrc32(table, base + split, static_cast<uint32_t>(data.size() - split), &crc);
    EXPECT_EQ(crc, whole) << split;
  }
}

// A table of another polynomial still gives that table's sum, short or long.
TEST_F(Crc32, AnyOtherTableGivesItsOwnSum) {
  uint32_t other[256];
  for (uint32_t i = 0; i < 256; ++i) {
    const unsigned char zero = 0;
    other[i] = BitwiseCrc(0x82F63B78u, i, &zero, 1);  // byte i folded in: the table's entry
  }
  const std::string data(500, 'q');
  for (size_t length : {10u, 64u, 500u}) {
    uint32_t crc = 0xFFFFFFFF;
    ASSERT_TRUE(UpdateCrc32(other, Bytes(data.c_str()), static_cast<uint32_t>(length), &crc));
    EXPECT_EQ(crc, BitwiseCrc(0x82F63B78u, 0xFFFFFFFF, Bytes(data.c_str()), length)) << length;
  }
}

TEST(SwapNibbles, ExchangesHalvesAndUndoesItself) {
  unsigned char bytes[] = {0x12, 0xA5, 0x00, 0xF0};
  EXPECT_EQ(SwapNibbles(bytes, 4), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), std::string("\x21\x5A\x00\x0F", 4));
  SwapNibbles(bytes, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), std::string("\x12\xA5\x00\xF0", 4));
  EXPECT_EQ(SwapNibbles(nullptr, 4), 0u);
}

}  // namespace

namespace {

class Crc32File : public Crc32 {
 protected:
  plat::testing::TempSysroot root;
};

TEST_F(Crc32File, WholeFilesAreStandardCrc32) {
  struct Case {
    std::string bytes;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000},
      {"123456789", 0xCBF43926},
      {"abc", 0x352441C2},
      // Line ends and an end-of-file mark are summed as the bytes they are.
      {"a\r\nb\x1a"
       "c",
       0},
  };
  cases[3].crc = [&] {
    uint32_t c = 0xFFFFFFFF;
    UpdateCrc32(table,
                Bytes("a\r\nb\x1a"
                      "c"),
                6, &c);
    return ~c;
  }();
  for (const auto& c : cases) {
    plat::testing::WriteHostFile(root.Host("c/sum/record.dat"), c.bytes);
    uint32_t buffered = 1, raw = 2;
    ASSERT_TRUE(GetFileCrc32(table, "C:\\Sum\\record.dat", &buffered));
    ASSERT_TRUE(GetFileCrc32Raw(table, "c:\\sum\\RECORD.dat", &raw));
    EXPECT_EQ(buffered, c.crc);
    EXPECT_EQ(raw, c.crc);
  }
  // Larger than one block: the same as the sum over the buffer.
  std::string big(5000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  plat::testing::WriteHostFile(root.Host("c/big.dat"), big);
  uint32_t whole = 0xFFFFFFFF, file = 0;
  UpdateCrc32(table, reinterpret_cast<const unsigned char*>(big.data()), 5000, &whole);
  ASSERT_TRUE(GetFileCrc32Raw(table, "C:\\big.dat", &file));
  EXPECT_EQ(file, ~whole);
}

TEST_F(Crc32File, MissingFileLeavesTheValueUntouched) {
  uint32_t crc = 0x5555;
  EXPECT_FALSE(GetFileCrc32(table, "C:\\none.dat", &crc));
  EXPECT_FALSE(GetFileCrc32Raw(table, "C:\\none.dat", &crc));
  EXPECT_FALSE(GetFileCrc32(table, nullptr, &crc));
  EXPECT_FALSE(GetFileCrc32Raw(nullptr, "C:\\none.dat", &crc));
  EXPECT_EQ(crc, 0x5555u);
}

// A read error part way through is not the end of the file: the sum of the part read so far must
// not pass for the file's sum.
TEST_F(Crc32File, ReadErrorFailsTheSum) {
  plat::testing::WriteHostFile(root.Host("c/bad.dat"), std::string(300000, 'x'));
  for (auto sum : {GetFileCrc32, GetFileCrc32Raw}) {
    uint32_t crc = 0x5555;
    FailingReads fs(100000);
    plat::SetHostFs(&fs);
    EXPECT_FALSE(sum(table, "C:\\bad.dat", &crc));
    plat::SetHostFs(nullptr);
    EXPECT_EQ(crc, 0x5555u);
    EXPECT_TRUE(sum(table, "C:\\bad.dat", &crc)) << "the same file reads whole without the fault";
  }
}

}  // namespace
