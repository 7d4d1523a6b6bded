// The core's roads run in this process against the loopback peer: an installed agent's machine, the
// tenant file pointing at the peer, one server object of the core's own making, and a stand-in for
// the response library that answers from a table and reads report batches from a copy's
// client_reports table the way the library hands them out (the rows of a batch leave the copy when
// the next batch is asked for).
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/engine/tests/roadhooks.h"
#include "platform/base/clock.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"
#include "tools/mgmtpeer/peer.h"

namespace roadtest {

// One request of the core as the stand-in saw it.
struct SeenByLibrary {
  DWORD id;
  DWORD context;
  DWORD type;
  std::string data;
};

class LibraryStandIn : public IResponseGen {
 public:
  BOOL Init() override { return TRUE; }
  BOOL Deinit() override { return TRUE; }
  BOOL CreateResponse(REQUEST_MSG* request, RESPONSE_MSG* response) override;
  BOOL FreeResponse(RESPONSE_MSG* response) override;

  // The payload text answered to a get request (none: the request fails).
  std::map<DWORD, std::string> answers;
  // Called for request 11 (the product starts a new report database).
  std::function<void()> onReset;
  std::vector<SeenByLibrary> Seen() const;

 private:
  bool NextBatch(std::string& payload);
  mutable std::mutex mutex_;
  std::vector<SeenByLibrary> seen_;
  std::string dbPath_;
  unsigned recordCount_ = 0;
  std::vector<long long> handedOut_;  // row ids of the batch handed out last
};

// A report database with a client_reports table (created when missing) at a Windows path; rows added
// as "row-<n>".
void AddReportRows(const std::wstring& windowsPath, int first, int last);
// The report_data of every row left, in order.
std::vector<std::string> ReportRowsLeft(const std::wstring& windowsPath);

class RoadOnPeer : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The bodies of the requests of this type the peer saw (answered, refused or dropped), and of those
  // it took (answered with success).
  std::vector<Json::Value> Bodies(const std::string& type) const;
  std::vector<Json::Value> Taken(const std::string& type) const;
  // Seconds since 1970 on the test's still clock.
  uint64_t NowSeconds() const {
    return static_cast<uint64_t>((clock_->SystemTime100ns() - 116444736000000000ll) / 10000000);
  }
  // The answer for the n-th (from 1) request of `type`: refused with error code 5.
  void RefuseNth(const std::string& type, int n);
  // Every request of `type` is dropped without an answer.
  void DropAll(const std::string& type);

  plat::testing::TempSysroot root_;
  mgmtpeer::ManagementPeer peer_;
  agentkit::InstalledAgent agent_;
  std::unique_ptr<plat::ManualClock> clock_;
  HMODULE module_ = nullptr;
  const RoadHooks* road_ = nullptr;
  IClientComm* comm_ = nullptr;
  // Called (on the peer's thread) for every request the peer records, with its body.
  std::function<void(const Json::Value&)> onRequest;

 private:
  mutable std::mutex mutex_;
  std::vector<Json::Value> bodies_;
  std::vector<Json::Value> taken_;
  std::map<std::string, int> counts_;
  std::map<std::string, int> refuse_;
  std::string drop_;
};

}  // namespace roadtest
