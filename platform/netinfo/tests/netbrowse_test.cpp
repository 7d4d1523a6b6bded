/*
 * Checks the WNet enumeration and NetServerEnum against a browse list that the test writes into
 * its own temporary system root. Children opens, drains and closes one enumeration, and Servers
 * makes one server query and frees its answer. Both turn an error code into a text "#<n>", so one
 * comparison of string lists covers results and failures alike. The second test starts without a
 * browse list, and its first checks have to run before it writes one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/netinfo/netbrowse.h"
#include "platform/testing/testkit.h"

namespace {

using plat::testing::TempSysroot;
using plat::testing::WriteHostFile;

class NetBrowse : public ::testing::Test {
 protected:
  void Browse(const std::string& text) { WriteHostFile(root_.Host("network/browse.txt"), text); }

  // The remote names below `parent` (null: the top), or the open error as a one-entry list "#<n>".
  std::vector<std::wstring> Children(const wchar_t* parent) {
    NETRESOURCEW resource{};
    // The field is a non-const LPWSTR, hence the cast.
    resource.lpRemoteName = const_cast<wchar_t*>(parent);
    HANDLE e = nullptr;
    const DWORD opened = WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, parent ? &resource : nullptr, &e);
    if (opened != ERROR_SUCCESS) return {L"#" + std::to_wstring(opened)};
    std::vector<std::wstring> names;
    // A buffer of room for one entry at a time, so that the enumeration resumes where it stopped.
    std::vector<BYTE> buffer(sizeof(NETRESOURCEW) + 256 * sizeof(WCHAR));
    for (;;) {
      // Both values are input and output, so they are set anew each round; otherwise the count of
      // the last answer would limit the next one.
      DWORD count = 0xFFFFFFFF, size = static_cast<DWORD>(buffer.size());
      const DWORD rc = WNetEnumResourceW(e, &count, buffer.data(), &size);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
      // EXPECT does not leave the loop; without this break an error that keeps coming back would
      // never end it.
      if (rc != ERROR_SUCCESS) break;
      const auto* r = reinterpret_cast<const NETRESOURCEW*>(buffer.data());
      // The names live in `buffer`, which the next round overwrites, so they are copied at once.
      for (DWORD i = 0; i < count; ++i) names.push_back(r[i].lpRemoteName);
    }
    EXPECT_EQ(WNetCloseEnum(e), static_cast<DWORD>(ERROR_SUCCESS));
    return names;
  }

  // NetServerEnum's names, or its error as "#<n>".
  std::vector<std::wstring> Servers(const wchar_t* domain, DWORD type, DWORD maxLength = MAX_PREFERRED_LENGTH) {
    // Null and zero to start with, so that after an error without an answer the loop below reads
    // nothing and the free gets a null pointer.
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    const NET_API_STATUS rc = NetServerEnum(nullptr, 101, &buffer, maxLength, &read, &total, type, domain, nullptr);
    std::vector<std::wstring> names;
    // No return here: with ERROR_MORE_DATA the entries that did fit follow the "#234".
    if (rc != NERR_Success) names.push_back(L"#" + std::to_wstring(rc));
    const auto* info = reinterpret_cast<const SERVER_INFO_101*>(buffer);
    for (DWORD i = 0; i < read; ++i) {
      names.push_back(std::wstring(info[i].sv101_name) + L":" + std::to_wstring(info[i].sv101_version_major) + L"." +
                      std::to_wstring(info[i].sv101_version_minor));
    }
    NetApiBufferFree(buffer);
    return names;
  }

  TempSysroot root_;
};

TEST_F(NetBrowse, ProviderDomainsAndMachines) {
  // "corp" and "CORP" have to meet as one domain, and one line ends in CR LF. LAB has a machine,
  // yet its "fail 5" makes the server query answer "#5".
  Browse(
      "# a network\n"
      "domain CORP\r\n"
      "domain LAB fail 5\n"
      "machine corp WS-01 10.0 0x401003\n"
      "machine CORP PRN-01 5.1 0x000001\n"
      "machine LAB X 6.1 0x3\n");
  WCHAR provider[64];
  DWORD size = 64;
  ASSERT_EQ(WNetGetProviderNameW(WNNC_NET_LANMAN, provider, &size), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(Children(nullptr), std::vector<std::wstring>{provider});
  // The provider is found whatever the case of its name. LAB is listed too: its failure belongs to
  // its server list, not to the domain itself.
  EXPECT_EQ(Children(L"microsoft windows network"), (std::vector<std::wstring>{L"CORP", L"LAB"}));
  EXPECT_EQ(Children(L"corp"), (std::vector<std::wstring>{L"\\\\WS-01", L"\\\\PRN-01"}));
  EXPECT_EQ(Children(L"ELSEWHERE"), std::vector<std::wstring>{L"#53"});

  struct Case {
    const wchar_t* domain;
    DWORD type;
    std::vector<std::wstring> expected;
  };
  // SV_TYPE_SERVER is bit 0x2. WS-01 has it (0x401003 & 0x2 = 0x2) and PRN-01 does not (0x000001 &
  // 0x2 = 0), so PRN-01 appears only under SV_TYPE_ALL.
  const std::vector<Case> cases = {
      {L"CORP", SV_TYPE_SERVER, {L"WS-01:10.0"}}, {L"CORP", SV_TYPE_ALL, {L"WS-01:10.0", L"PRN-01:5.1"}},
      {nullptr, SV_TYPE_SERVER, {L"WS-01:10.0"}},  // the machine's own domain: the first
      {L"LAB", SV_TYPE_SERVER, {L"#5"}},          {L"NOWHERE", SV_TYPE_SERVER, {L"#53"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Servers(c.domain, c.type), c.expected);
  // A preferred length with room for one entry gives that one and says there is more.
  EXPECT_EQ(Servers(L"CORP", SV_TYPE_ALL, sizeof(SERVER_INFO_101) + 16 * sizeof(WCHAR)),
            (std::vector<std::wstring>{L"#234", L"WS-01:10.0"}));
}

TEST_F(NetBrowse, NoListMeansNoDomainsAndABadListFails) {
  // The provider still opens without a browse list; it just has no children.
  EXPECT_EQ(Children(L"Microsoft Windows Network"), std::vector<std::wstring>{});
  EXPECT_EQ(Servers(nullptr, SV_TYPE_ALL), std::vector<std::wstring>{L"#6118"});
  // One fault each: a domain without a name, a machine of an undeclared domain, a version that is
  // no number, 0 as the failure code, a name repeated in another case, and an unknown keyword.
  for (const char* bad : {"domain\n", "machine NONE A 1.0 1\n", "domain A\nmachine A B ten 1\n", "domain A fail 0\n",
                          "domain A\ndomain a\n", "router R\n"}) {
    Browse(bad);
    // Even the top level, which needs no domain, fails with 13, ERROR_INVALID_DATA.
    EXPECT_EQ(Children(nullptr), std::vector<std::wstring>{L"#13"}) << bad;
    EXPECT_EQ(Servers(L"A", SV_TYPE_ALL), std::vector<std::wstring>{L"#13"}) << bad;
  }
  HANDLE e = nullptr;
  // The last bad list is still in place, so ERROR_NOT_SUPPORTED here and ERROR_INVALID_LEVEL below
  // show that the arguments are judged ahead of the file.
  EXPECT_EQ(WNetOpenEnumW(RESOURCE_CONNECTED, 0, 0, nullptr, &e), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0;
  EXPECT_EQ(NetServerEnum(nullptr, 100, &buffer, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_ALL, nullptr, nullptr),
            static_cast<DWORD>(ERROR_INVALID_LEVEL));
}

}  // namespace
