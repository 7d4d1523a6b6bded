// Test support: the client context's status documents on an installed agent with sysprobe (and the
// modules a test adds), the two-adapter fixture and the manual clock; readers of the context's
// answers and of the digests it stores.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "agent/reply/resclnt.h"
#include "comm/messages/include/jsontext.h"
#include "platform/base/clock.h"
#include "platform/base/module.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"

class StatusDocTest : public ::testing::Test {
 protected:
  // The modules to install and the tenant's group (none: left out of the tenant file).
  StatusDocTest(std::vector<std::string> modules, const char* group) : modules_(std::move(modules)), group_(group) {}

  void SetUp() override {
    agent_ = agentkit::InstallAgent({.modules = modules_});
    agentutil_ = LoadLibraryW((agent_.folder + L"agentutil.dll").c_str());
    ASSERT_NE(agentutil_, nullptr);
    plat::SetClock(&clock_);
    WriteTenant("192.168.1.77", group_);
    plat::testing::WriteHostFile(root_.Host("network/adapters.txt"),
                                 "eth0 00-1A-2B-3C-4D-5E 192.168.1.10/24 - Office\n"
                                 "eth1 00-1A-2B-3C-4D-5F 10.0.0.2/8 10.0.0.1 Uplink\n");
  }
  void TearDown() override {
    plat::SetClock(nullptr);
    if (agentutil_ != nullptr) FreeLibrary(agentutil_);
  }
  // The tenant file (a null server or group: the key is left out).
  void WriteTenant(const char* server, const char* group = nullptr) {
    Json::Value tenant(Json::objectValue);
    tenant["tenantId"] = "T-1";
    if (server != nullptr) tenant["csUrl"] = server;
    if (group != nullptr) tenant["groupId"] = group;
    char text[kTenantFileBufferSize];
    ASSERT_TRUE(EncryptEncodeTenantInfo(FastJsonText(tenant).c_str(), text, sizeof text));
    plat::testing::WriteHostFile(agent_.Tenant(), text);
  }
  // The context's answer to a get command (empty when it gave none).
  std::string Get(DWORD id, BOOL* ok = nullptr) {
    CCSPResponseDetailsForClient context(nullptr);
    char* text = nullptr;
    const BOOL answered = context.GetResponse(id, &text);
    if (ok != nullptr) *ok = answered;
    std::string result = text != nullptr ? text : "";
    std::free(text);
    return result;
  }

  plat::testing::TempSysroot root_;
  agentkit::InstalledAgent agent_;
  HMODULE agentutil_ = nullptr;
  plat::ManualClock clock_{133000000000000000LL};

 private:
  std::vector<std::string> modules_;
  const char* group_;
};

inline std::string DigestHex(const unsigned char* digest, size_t size) {
  std::string hex;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The reference MD5 of a text, in lower-case hex.
inline std::string Md5Hex(const std::string& text) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_md5(), nullptr);
  return DigestHex(digest, sizeof digest);
}

// The digest stored under a client blob, in lower-case hex ("missing" when there is none).
inline std::string StoredMd5Hex(DWORD id) {
  BYTE digest[16] = {};
  if (!GetClientBlobData(id, digest, sizeof digest)) return "missing";
  return DigestHex(digest, sizeof digest);
}
