// The start-up options record and its companions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/agentutil/agentutil.h"
#include "support/agentutil/tests/agent_machine.h"

namespace {

using namespace agentutil_test;

// Read sets up both settings files and the record for one call, so each case stands alone. Tests
// that need other starting conditions call the library directly.
class StartUpOptions : public ::testing::Test {
 protected:
  // The record as the service passes it: zero-filled, or with a mode of its own.
  bool Read(const std::string& conf, const std::string& adv, CLIENT_AGENT_STARTUP_OPTIONS& o, int modeOnEntry = 0) {
    // Both files are replaced on every call, so nothing from an earlier case remains, and
    // SSL_ENABLED has to be given each time.
    WriteFile(machine_.Conf(), "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\n" + conf);
    WriteFile(machine_.Adv(), "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\n" + adv);
    std::memset(&o, 0, sizeof(o));
    // Set after the memset, which would otherwise wipe it. The mode on entry matters because an
    // unknown connectionmode can leave it in force.
    o.nConnectionMode = modeOnEntry;
    return AU(GetClientAgentStartUpOptions)(&o);
  }
  // The settings hold bare file names, and the record is expected to hold them as paths in the
  // config folder.
  static std::wstring Config(const wchar_t* name) { return std::wstring(kRootFolder) + L"config\\" + name; }

  AgentMachine machine_;
};

TEST_F(StartUpOptions, DefaultsWithOnlySslEnabled) {
  CLIENT_AGENT_STARTUP_OPTIONS o;
  ASSERT_TRUE(Read("SSL_ENABLED=0\n", "", o));
  EXPECT_EQ(o.wClientPort, 62102);
  // The setting is a range and not a port: the last port is the first one plus the range, 62102 +
  // 10.
  EXPECT_EQ(o.wLastClientPort, 62112);
  EXPECT_EQ(o.wServerPort, 0);
  EXPECT_EQ(o.wWebServerPort, 0);
  EXPECT_EQ(o.nCommTimeout, 0);
  EXPECT_EQ(o.nCommTimeout2, 0);
  EXPECT_EQ(o.nInitMsgSize, 64000);
  EXPECT_EQ(o.dwQueueSize, 500u);
  EXPECT_EQ(o.dwThreadCount, 5u);
  EXPECT_EQ(o.bSSLEnabled, 0);
  EXPECT_EQ(o.nConnectionMode, CONNECTION_MODE_NORMAL);
  EXPECT_STREQ(o.szServerIP, "");
  EXPECT_EQ(std::wstring(o.szServerName), L"");
  EXPECT_EQ(std::wstring(o.szCertFile), L"");
  EXPECT_EQ(std::wstring(o.szKeyFile), L"");

  // Empty values count as missing, exactly like absent keys.
  ASSERT_TRUE(Read("SSL_ENABLED=1\nclientport=\nclientportrange=\nserver=\n", "commthrdcnt=\ninitmsgsize=\n", o));
  // The earlier defaults must return although the keys are present, so an empty value isn't taken
  // as the number 0.
  EXPECT_EQ(o.wClientPort, 62102);
  EXPECT_EQ(o.wLastClientPort, 62112);
  EXPECT_EQ(o.dwThreadCount, 5u);
  EXPECT_EQ(o.nInitMsgSize, 64000);
  EXPECT_EQ(o.bSSLEnabled, 1);
}

// Several values are chosen to go past what their field holds, so that the test fixes how each is
// cut.
TEST_F(StartUpOptions, EveryField) {
  CLIENT_AGENT_STARTUP_OPTIONS o;
  ASSERT_TRUE(Read("SSL_ENABLED=1\nclientport=65530\nclientportrange=10\nserver=" + std::string(30, 'S') +
                       "\nserver_ip=10.0.0.5\nserverport=8443\nWEBSERVER_PORT=443\n",
                   "commtimeout=-7\ncommthrdcnt=65543\ncommqueuesize=1000\ninitmsgsize=32000\n", o));
  EXPECT_EQ(o.wClientPort, 65530);
  // 65530 + 10 = 65540, and 65540 - 65536 = 4, so the last port can be lower than the first.
  EXPECT_EQ(o.wLastClientPort, 4) << "summed in 16 bits";
  // 30 characters were stored. The name is cut to 19 and the read still succeeds.
  EXPECT_EQ(std::wstring(o.szServerName), std::wstring(19, L'S'));
  EXPECT_STREQ(o.szServerIP, "10.0.0.5");
  EXPECT_EQ(o.wServerPort, 8443);
  EXPECT_EQ(o.wWebServerPort, 443);
  EXPECT_EQ(o.nCommTimeout, -7);
  // One setting, commtimeout, fills both fields, and a negative value is passed on as it is.
  EXPECT_EQ(o.nCommTimeout2, -7);
  // 65543 - 65536 = 7.
  EXPECT_EQ(o.dwThreadCount, 7u) << "the low 16 bits";
  EXPECT_EQ(o.dwQueueSize, 1000u);
  EXPECT_EQ(o.nInitMsgSize, 32000);
}

// Unlike the ports, this setting has no default: a missing or empty value fails the whole read.
// The number is what counts, so "yes" passes as 0 and 65537, which is 65536 + 1, passes as 1.
TEST_F(StartUpOptions, SslEnabledMustBeZeroOrOne) {
  struct Case {
    const char* conf;
    bool ok;
  } cases[] = {
      {"", false},
      {"SSL_ENABLED=\n", false},
      {"SSL_ENABLED=2\n", false},
      {"SSL_ENABLED=yes\n", true},    // not a number: 0
      {"SSL_ENABLED=65537\n", true},  // compared in its low 16 bits: 1
  };
  for (const auto& c : cases) {
    CLIENT_AGENT_STARTUP_OPTIONS o;
    EXPECT_EQ(Read(c.conf, "", o), c.ok) << c.conf;
  }
}

// The mode is settled first, ignoring case, then the certificate, then the key. A missing
// certificate ends the read before the key is looked at, and a missing key leaves the certificate
// filled in. An unknown name keeps a mode of 1 from the caller, which then needs both files, while
// 7 falls back to 0.
TEST_F(StartUpOptions, SecureModesNeedCertificateAndKey) {
  struct Case {
    const char* adv;
    int modeOnEntry;
    bool ok;
    int mode;
    const wchar_t* cert;  // null: left as it was (empty)
    const wchar_t* key;
  } cases[] = {
      {"connectionmode=ConnectionModeTLS\ncertfilepath=agent.crt\nkeyfilepath=agent.key\n", 0, true, 2, L"agent.crt",
       L"agent.key"},
      {"connectionmode=connectionmodessl\ncertfilepath=a.crt\nkeyfilepath=a.key\n", 0, true, 1, L"a.crt", L"a.key"},
      {"connectionmode=connectionmodetls\ncertfilepath=agent.crt\nkeyfilepath=\n", 0, false, 2, L"agent.crt", nullptr},
      {"connectionmode=connectionmodetls\nkeyfilepath=agent.key\n", 0, false, 2, nullptr, nullptr},
      {"connectionmode=connectionmodeother\ncertfilepath=x\nkeyfilepath=y\n", 0, true, 0, nullptr, nullptr},
      {"connectionmode=connectionmodeother\ncertfilepath=x\nkeyfilepath=y\n", 1, true, 1, L"x", L"y"},
      {"connectionmode=connectionmodeother\n", 7, true, 0, nullptr, nullptr},
      {"connectionmode=\ncertfilepath=x\n", 0, true, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    CLIENT_AGENT_STARTUP_OPTIONS o;
    EXPECT_EQ(Read("SSL_ENABLED=1\n", c.adv, o, c.modeOnEntry), c.ok) << c.adv;
    // Checked for failing cases too: the record is not rolled back, so a caller that gets FALSE
    // may find the mode and the certificate already set.
    EXPECT_EQ(o.nConnectionMode, c.mode) << c.adv;
    EXPECT_EQ(std::wstring(o.szCertFile), c.cert ? Config(c.cert) : L"") << c.adv;
    EXPECT_EQ(std::wstring(o.szKeyFile), c.key ? Config(c.key) : L"") << c.adv;
  }
}

TEST_F(StartUpOptions, FailuresOfTheRecordItself) {
  EXPECT_FALSE(AU(GetClientAgentStartUpOptions)(nullptr));
  machine_.SetAppPath(nullptr);
  machine_.Load();
  CLIENT_AGENT_STARTUP_OPTIONS o{};
  // The settings would be good enough for a read, so only the missing root can be the cause of the
  // failure.
  WriteFile(machine_.Conf(), "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\nSSL_ENABLED=0\n");
  EXPECT_FALSE(AU(GetClientAgentStartUpOptions)(&o)) << "no root folder, no settings";
  WORD threads = 0;
  EXPECT_FALSE(AU(GetClientCloudStartUpOptions)(&threads));
}

// The first call finds no setting and gives the default of 5. The value comes from a section of
// its own, apart from commthrdcnt, which sets the thread count of the start-up record.
TEST_F(StartUpOptions, CloudThreadCount) {
  WORD threads = 0;
  ASSERT_TRUE(AU(GetClientCloudStartUpOptions)(&threads));
  EXPECT_EQ(threads, 5);
  WriteFile(machine_.Adv(), "[KVX_CLOUD_SETTING_SECTION]\nrp_task_thread_count=12\n");
  ASSERT_TRUE(AU(GetClientCloudStartUpOptions)(&threads));
  EXPECT_EQ(threads, 12);
  EXPECT_FALSE(AU(GetClientCloudStartUpOptions)(nullptr));
}

TEST_F(StartUpOptions, ServerAddressAndNameAreWrittenForTheNextRead) {
  ASSERT_TRUE(AU(SetClientAgentServerIPAddressAndName)("192.0.2.7", L"console01"));
  const std::string conf = ReadFile(machine_.Conf());
  EXPECT_NE(conf.find("server_ip=192.0.2.7"), std::string::npos);
  EXPECT_NE(conf.find("server=console01"), std::string::npos);
  // Invalid UTF-8 is written as an empty address, the name still follows.
  ASSERT_TRUE(AU(SetClientAgentServerIPAddressAndName)("\xFF\xFE", L"console02"));
  CLIENT_AGENT_STARTUP_OPTIONS o{};
  // The start-up read fails without SSL_ENABLED, so it is added by hand. A line at the end of the
  // file belongs to the last section there, the one the address and name were written to.
  WriteFile(machine_.Conf(), ReadFile(machine_.Conf()) + "SSL_ENABLED=0\n");
  ASSERT_TRUE(AU(GetClientAgentStartUpOptions)(&o));
  EXPECT_STREQ(o.szServerIP, "");
  EXPECT_EQ(std::wstring(o.szServerName), L"console02");
  EXPECT_FALSE(AU(SetClientAgentServerIPAddressAndName)(nullptr, L"x"));
  EXPECT_FALSE(AU(SetClientAgentServerIPAddressAndName)("x", nullptr));
}

}  // namespace
