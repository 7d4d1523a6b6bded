/*
 * Checks the classic adapter list, GetAdaptersInfo, and ListAdapters, which also hands out each
 * adapter's index and raw hardware address. A test writes fixture text into its own temporary
 * system root and then calls the API, so the text on disk decides the answer. Query runs the
 * two-call size protocol and leaves the linked records in the caller's buffer, which has to
 * outlive every pointer taken from it. The last test writes no fixture and compares the list with
 * what the running host reports in /sys/class/net.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/netinfo/adapters.h"
#include "platform/netinfo/iphelper.h"
#include "platform/testing/testkit.h"

namespace {

using plat::testing::TempSysroot;
using plat::testing::WriteHostFile;

class AdapterList : public ::testing::Test {
 protected:
  void WriteFixture(const std::string& text) { WriteHostFile(root_.Host(plat::netinfo::kAdaptersFixture), text); }

  // The whole list as GetAdaptersInfo gives it, asked for the way the system's callers ask: first
  // with room for one entry, then with the size reported.
  ULONG Query(std::vector<unsigned char>& buffer) {
    // One entry is enough for a single adapter with a single address. A longer list makes the
    // first call fail and store the needed size here for the second.
    ULONG size = sizeof(IP_ADAPTER_INFO);
    buffer.assign(size, 0);
    ULONG rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
    // Only this code leads to a retry; any other result goes back as it is. The assign may move
    // the storage, so the pointer is taken from data() again.
    if (rc == ERROR_BUFFER_OVERFLOW) {
      buffer.assign(size, 0);
      rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
    }
    return rc;
  }

  // gtest builds a new fixture object for each test, so a file written by one test is not there in
  // the next; the test without a fixture depends on that.
  TempSysroot root_;
};

TEST_F(AdapterList, FixtureGivesTheListInItsOrder) {
  // The text mixes what the reader has to accept: a comment, an empty line, both line endings, a
  // trailing blank, "-" for an absent field, and hardware addresses with hyphens or colons.
  WriteFixture(
      "# name address ipv4 gateway description\n"
      "\n"
      "eth0 00-1A-2B-3C-4D-5E 192.168.1.10/24,10.0.0.2/8 192.168.1.1 Lab Ethernet Adapter\r\n"
      "wlan0 02:00:00:aa:bb:cc - - \n");
  std::vector<unsigned char> buffer;
  ASSERT_EQ(Query(buffer), static_cast<ULONG>(ERROR_SUCCESS));
  const auto* first = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data());
  ASSERT_EQ(first->AddressLength, 6u);
  const BYTE mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  EXPECT_EQ(std::memcmp(first->Address, mac, 6), 0);
  EXPECT_STREQ(first->Description, "Lab Ethernet Adapter");
  EXPECT_EQ(first->Type, MIB_IF_TYPE_ETHERNET);
  // A GUID in braces: 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters.
  EXPECT_EQ(std::strlen(first->AdapterName), 38u);
  EXPECT_EQ(first->AdapterName[0], '{');
  EXPECT_STREQ(first->IpAddressList.IpAddress.String, "192.168.1.10");
  EXPECT_STREQ(first->IpAddressList.IpMask.String, "255.255.255.0");
  ASSERT_NE(first->IpAddressList.Next, nullptr);
  EXPECT_STREQ(first->IpAddressList.Next->IpAddress.String, "10.0.0.2");
  EXPECT_STREQ(first->IpAddressList.Next->IpMask.String, "255.0.0.0");
  EXPECT_EQ(first->IpAddressList.Next->Next, nullptr);
  EXPECT_STREQ(first->GatewayList.IpAddress.String, "192.168.1.1");

  const IP_ADAPTER_INFO* second = first->Next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Next, nullptr);
  EXPECT_EQ(second->Address[3], 0xAA);
  // The line has no description, so the interface name stands in for it.
  EXPECT_STREQ(second->Description, "wlan0");
  // The first address and gateway are embedded in the record and cannot be null, so an adapter
  // without any shows 0.0.0.0.
  EXPECT_STREQ(second->IpAddressList.IpAddress.String, "0.0.0.0");
  EXPECT_STREQ(second->GatewayList.IpAddress.String, "0.0.0.0");
  EXPECT_NE(std::string(second->AdapterName), std::string(first->AdapterName));
  EXPECT_EQ(plat::netinfo::AdapterGuidName("eth0"), first->AdapterName) << "stable for the same interface";
}

TEST_F(AdapterList, SizeRulesOfTheSystem) {
  WriteFixture("eth0 00-1A-2B-3C-4D-5E 192.168.1.10/24,10.0.0.2/8 - one\neth1 00-00-00-00-00-01 - - two\n");
  ULONG size = 0;
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
  // Each record already embeds one address, so two adapters take two records and only eth0's
  // second address adds an IP_ADDR_STRING.
  EXPECT_EQ(size, 2 * sizeof(IP_ADAPTER_INFO) + sizeof(IP_ADDR_STRING)) << "room for the second address";
  // One byte too small, and filled with 0xEE so that a write into it would show.
  std::vector<unsigned char> buffer(size - 1, 0xEE);
  ULONG shortSize = size - 1;
  EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &shortSize),
            static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(shortSize, size);
  EXPECT_EQ(buffer[0], 0xEE) << "nothing written into a short buffer";
  EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

TEST_F(AdapterList, EmptyOrDamagedFixtures) {
  struct Case {
    const char* fixture;
    ULONG result;
  } cases[] = {
      {"", ERROR_NO_DATA},
      {"# no adapters on this machine\n", ERROR_NO_DATA},
      {"eth0 00-1A-2B-3C-4D-5E\n", ERROR_INVALID_DATA},                      // fields missing
      {"eth0 00-1A-2B-3C-4D-ZZ - - x\n", ERROR_INVALID_DATA},                // not hexadecimal
      {"eth0 01-02-03-04-05-06-07-08-09 - - x\n", ERROR_INVALID_DATA},       // longer than 8 bytes
      {"eth0 00-1A-2B-3C-4D-5E 192.168.1.10 - x\n", ERROR_INVALID_DATA},     // no prefix length
      {"eth0 00-1A-2B-3C-4D-5E 192.168.1.10/33 - x\n", ERROR_INVALID_DATA},  // prefix too long
      {"eth0 00-1A-2B-3C-4D-5E - 300.1.1.1 x\n", ERROR_INVALID_DATA},        // no gateway address
  };
  for (const auto& c : cases) {
    WriteFixture(c.fixture);
    // With no buffer a readable, non-empty list would answer ERROR_BUFFER_OVERFLOW, so these codes
    // show that the fixture is judged before the size.
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersInfo(nullptr, &size), c.result) << c.fixture;
  }
}

TEST_F(AdapterList, WithoutFixtureTheHostIsListed) {
  std::vector<plat::netinfo::Adapter> adapters;
  ASSERT_TRUE(plat::netinfo::ListAdapters(adapters));
  for (size_t i = 0; i < adapters.size(); ++i) {
    const auto& a = adapters[i];
    EXPECT_NE(a.name, "lo") << "loopback is not an adapter of the list";
    if (i > 0) {
      // Strictly rising, so the list is sorted by index and no index occurs twice.
      EXPECT_LT(adapters[i - 1].index, a.index);
    }
    // The hardware address is the one the host's interface reports.
    std::ifstream sys("/sys/class/net/" + a.name + "/address");
    std::string text;
    // An interface without a readable address file, or whose address is not 6 bytes long, is
    // passed over.
    if (sys >> text && a.hardwareAddress.size() == 6) {
      // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18. The digits are lower
      // case, as in the host's file.
      char expected[18];
      std::snprintf(expected, sizeof(expected), "%02x:%02x:%02x:%02x:%02x:%02x", a.hardwareAddress[0],
                    a.hardwareAddress[1], a.hardwareAddress[2], a.hardwareAddress[3], a.hardwareAddress[4],
                    a.hardwareAddress[5]);
      EXPECT_EQ(text, expected) << a.name;
    }
  }
}

}  // namespace
