// The client context's status documents (agent and system information, the last logged-on user, the
// registration document) on an installed agent with sysprobe, a fixed machine profile, the adapters
// fixture, TZ and the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "agent/reply/cainfo.h"
#include "agent/reply/casysinfo.h"
#include "agent/reply/resclnt.h"
#include "agent/reply/tests/status_fixture.h"
#include "agent/reply/sysprobeuse.h"
#include "comm/messages/include/jsontext.h"
#include "comm/messages/include/responsegen.h"
#include "platform/base/clock.h"
#include "platform/base/module.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"

namespace {

class ClientInfo : public StatusDocTest {
 protected:
  ClientInfo() : StatusDocTest({"agentutil.dll", "editioninfo.dll", "tracelog.dll", "sysprobe.dll"}, "G-1") {}

  // The agent's state value in the agent settings (none: removed).
  void WritePrivateProfile(const char* key, const char* value) {
    std::string text = "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\n";
    if (value != nullptr) text += std::string(key) + "=" + value + "\r\n";
    plat::testing::WriteHostFile(agent_.AdvancedSettings(), text);
  }
};

std::string StoredUser() {
  char name[255] = {};
  if (!GetClientBlobData(DB_ID_CLIENT_LAST_LOGIN_USERNAME, name, 254)) return "missing";
  return name;
}

// The profile "win10-pro-x64" at 2022-06-18 04:26:40 UTC, TZ UTC, the two-adapter fixture.
constexpr const char* kAgentDoc =
    "{\"ca\":{\"clinstty\":3,\"clssv\":\"0.0\",\"clty\":1,\"clv\":\"10.6.2.1\",\"dnm\":\"WORKGROUP\",\"enm\":\"VM\","
    "\"grp\":{\"id\":\"G-1\"},\"ipfcl\":\"192.168.1.10\",\"mid1\":\"00-1A-2B-3C-4D-5E\",\"mid2\":\"00-1A-2B-3C-4D-5F\","
    "\"mid3\":\"\",\"sbnet\":\"255.0.0.0\",\"udiId\":\"\",\"unm\":\"SYSTEM\"}}\n";
constexpr const char* kSystemMembers =
    "\"lcl\":2048,\"lng\":409,\"osid\":10,\"osnm\":\"Windows 10 64 bit\",\"ostp\":2,"
    "\"osv\":\"Microsoft Windows 10 Professional Edition 64-bit  (Build 19045)\",\"osvif\":{\"bnum\":9200,"
    "\"csdvr\":\"\",\"mjvr\":6,\"mnvr\":2,\"pid\":2,\"pty\":1,\"smsk\":256,\"spmj\":0,\"spmn\":0},\"pid\":0";

class Tz {
 public:
  Tz() {
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~Tz() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// The texts of 101, 102, 118 and 122 byte for byte, and the stored digests equal md5sum of them (the
// system information's without "sydt").
TEST_F(ClientInfo, DocumentsAreByteExactAndTheirDigestsAreStored) {
  Tz tz;
  const std::string system = std::string("{\"os\":{") + kSystemMembers + ",\"sydt\":1655526400}}\n";
  EXPECT_EQ(Get(101), kAgentDoc);
  EXPECT_EQ(StoredMd5Hex(17), Md5Hex(kAgentDoc));
  EXPECT_EQ(Get(102), system);
  EXPECT_EQ(StoredMd5Hex(19), Md5Hex(std::string("{") + kSystemMembers + "}\n"));
  EXPECT_EQ(Get(118), "{\"clv\":\"10.6.2.1\"}\n");
  std::string agent = kAgentDoc, registration = agent.substr(0, agent.size() - 2) + ",\"os\":{" + kSystemMembers +
                                                ",\"sydt\":1655526400},\"p2p\":0}\n";
  EXPECT_EQ(Get(122), registration);
}

// Registered (blob 25 = 3) or not: a second unchanged request is withheld or sent again; a new date
// alone is withheld; a registered document stores the user (blob 70) before the check.
TEST_F(ClientInfo, ChangeChecksWithholdUnchangedDocumentsOnlyWhenRegistered) {
  for (int32_t status : {0, 3}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(SetClientRegStatus(&status, false));
    ASSERT_TRUE(DeleteClientBlobData(DB_ID_CLIENT_LAST_LOGIN_USERNAME) || StoredUser() == "missing");
    BOOL ok = FALSE;
    Get(101);
    Get(102);
    EXPECT_EQ(Get(101, &ok).empty(), status == 3);
    EXPECT_EQ(ok, status != 3);
    EXPECT_EQ(StoredUser(), status == 3 ? "SYSTEM" : "missing");
    clock_.Advance(3600 * 1000);  // only "sydt" changes
    EXPECT_EQ(Get(102, &ok).empty(), status == 3);
    EXPECT_EQ(ok, status != 3);
    EXPECT_EQ(Get(122).empty(), status == 3);
  }
}

// 118 writes blob 70 only when the name changed or was missing.
TEST_F(ClientInfo, LastLogonUserIsStoredOnlyOnChange) {
  struct Case {
    const char* stored;  // null: none
    const char* after;
  } cases[] = {{nullptr, "SYSTEM"}, {"SYSTEM", "SYSTEM"}, {"alice", "SYSTEM"}};
  for (const Case& c : cases) {
    DeleteClientBlobData(DB_ID_CLIENT_LAST_LOGIN_USERNAME);
    if (c.stored != nullptr) {
      ASSERT_TRUE(SetClientBlobData(DB_ID_CLIENT_LAST_LOGIN_USERNAME, c.stored, std::strlen(c.stored)));
    }
    EXPECT_EQ(Get(118), "{\"clv\":\"10.6.2.1\"}\n");
    EXPECT_EQ(StoredUser(), c.after);
  }
}

// Members that empty the agent information, the device id, the group id's length, the
// installation type, and facts a document cannot do without.
TEST_F(ClientInfo, MembersAndCollectors) {
  // An uncollected agent information and system information give nothing.
  {
    CCAInfo info;
    std::string text = "x";
    info.ToJson(text);
    EXPECT_EQ(text, "");
    CCASystemInfo system;
    system.ToJson(text);
    EXPECT_EQ(text, "");
  }
  // A group id of 100 characters fails the collection; 99 pass.
  for (size_t length : {99u, 100u}) {
    WriteTenant("192.168.1.77", std::string(length, 'g').c_str());
    CCAInfo info;
    EXPECT_EQ(info.PopulateGroupGuids(), length < 100) << length;
  }
  // No group member at all fails too.
  WriteTenant("192.168.1.77", nullptr);
  EXPECT_FALSE(CCAInfo().PopulateGroupGuids());
  // "upgradetype" 1, 2, 0, 7 give installation types 1, 2, 3, 3.
  struct Upgrade {
    const char* value;
    uint32_t type;
  } upgrades[] = {{"1", 1}, {"2", 2}, {"0", 3}, {"7", 3}, {nullptr, 3}};
  for (const Upgrade& u : upgrades) {
    WritePrivateProfile("upgradetype", u.value);
    CCAInfo info;
    ASSERT_TRUE(info.PopulateInstType());
    EXPECT_EQ(info.InstallationType(), u.type) << (u.value ? u.value : "none");
  }
}

}  // namespace
