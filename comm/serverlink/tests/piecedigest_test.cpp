// A digest taken from pieces handed over on their way to a file: whatever the sizes of the pieces,
// it is the MD5 of all their bytes in order.
#include "comm/serverlink/piecedigest.h"

#include <gtest/gtest.h>

#include <vector>

#include "comm/serverlink/tests/parts_fixture.h"
#include "tools/mgmtpeer/peer.h"

namespace sltest {
namespace {

TEST(PieceDigestTest, DigestOfPiecesIsTheDigestOfTheirBytes) {
  // Piece sizes around the helper's hand-over blocks of 256 KiB, and the answer reader's 16 KiB.
  const std::vector<std::vector<size_t>> cases = {
      {},
      {0},
      {1},
      {16384, 16384, 16384},
      {262144},
      {262143, 1, 2},
      {5, 700000, 3, 0, 262144},
      std::vector<size_t>(70, 16384),
      {5000000, 7},  // more blocks than the helper may have waiting
  };
  for (const auto& pieces : cases) {
    size_t total = 0;
    for (size_t n : pieces) total += n;
    SCOPED_TRACE(testing::Message() << pieces.size() << " pieces, " << total << " bytes");
    const std::string bytes = NoiseBytes(total, static_cast<unsigned>(total));
    PieceDigest digest;
    size_t at = 0;
    for (size_t n : pieces) {
      digest.Add(bytes.data() + at, n);
      at += n;
    }
    EXPECT_EQ(digest.FinishHex(), mgmtpeer::Md5Hex(bytes));
  }
}

TEST(PieceDigestTest, AnAbandonedDigestEndsItsHelper) {
  // A download that fails part way drops its digest unfinished; that must neither hang nor leak.
  const std::string bytes = NoiseBytes(600000);
  for (int i = 0; i < 3; ++i) {
    PieceDigest digest;
    digest.Add(bytes.data(), bytes.size());
  }
  PieceDigest unused;
}

TEST(PieceDigestTest, HexIsTwoLowerCaseDigitsPerByte) {
  const unsigned char digest[16] = {0x00, 0x01, 0x0a, 0x10, 0xab, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7e};
  EXPECT_EQ(Md5Hex(digest),
            "00010a10abff000000000000000000"
            "7e");
}

}  // namespace
}  // namespace sltest
