// The commands of a heartbeat answer against the loopback peer: what each id asks of the core after
// the response library ran it (the acknowledgement's payload, the records the upgrade tasks
// acknowledge from later, the notes for the rest of the pass), and the acknowledgement itself.
#include <cstring>

#include "agent/core/clientblobs.h"
#include "agent/engine/tests/road_fixture.h"
#include "platform/base/module.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/clientdb/persistinfo.h"

namespace roadtest {
namespace {

// Runs single commands through ProcessHeartbeatCommand and then looks at both places where a
// command can leave a trace: the acknowledgements the peer took, and the two client blobs holding
// the service pack and upgrade records.
class Followups : public RoadOnPeer {
 protected:
  // The JSON text has the form {"cmd":{"id":..,"context":..,"type":..,"data":{}}}. The log action
  // is fixed at 3, and this is the 3 that the tests expect back as cmdLogActn and in front of the
  // GUID in a record.
  static PendingCommand Command(const std::string& guid, unsigned id, unsigned context, unsigned type) {
    Json::Value cmd(Json::objectValue);
    cmd["cmd"]["id"] = id;
    cmd["cmd"]["context"] = context;
    cmd["cmd"]["type"] = type;
    cmd["cmd"]["data"] = Json::Value(Json::objectValue);
    Json::StreamWriterBuilder writer;
    PendingCommand c;
    c.logAction = 3;
    c.guid = guid;
    c.json = Json::writeString(writer, cmd);
    return c;
  }
  // The acknowledgements the server took for `guid`.
  std::vector<Json::Value> AcksFor(const std::string& guid) const {
    std::vector<Json::Value> out;
    // Only the first element of a body's resp is looked at, so an acknowledgement standing second
    // in a body would not be found.
    for (const Json::Value& body : Taken("cmdAck")) {
      if (body["resp"][0]["payload"]["cmdGuid"].asString() == guid) out.push_back(body["resp"][0]);
    }
    return out;
  }
  // Joins log action and GUID into one text, "3:" followed by the GUID, so that one comparison
  // checks both. A blob that cannot be read gives a text no record can produce.
  static std::string RecordGuid(DWORD blob) {
    UPGRD_CMD_INFO record{};
    if (!GetClientBlobData(blob, &record, sizeof record)) return "<none>";
    return std::to_string(record.UPActLog) + ":" + record.UPCMDGUID;
  }
};

TEST_F(Followups, EachCommandIsFollowedUpAndAcknowledgedAsItsIdAsks) {
  struct Case {
    const char* name;
    PendingCommand command;
    int ackStatus;  // 0: no acknowledgement
    std::string ackPayload;
    std::string spRecord;  // blob 51 afterwards
    std::string upRecord;  // blob 52 afterwards
  };
  const std::string g12 = "8d1f0000-0000-4000-8000-000000000012", g116 = "8d1f0000-0000-4000-8000-000000000116",
                    g117 = "8d1f0000-0000-4000-8000-000000000117", g120 = "8d1f0000-0000-4000-8000-000000000120",
                    g111 = "8d1f0000-0000-4000-8000-000000000111", g104 = "8d1f0000-0000-4000-8000-000000000104";
  // The cases build on each other: nothing clears the blobs between them, so a row also expects
  // what earlier rows stored. Command 116 fills blob 51 for all later rows, 117 fills blob 52 and
  // 120 replaces it. Reordering rows changes the expected records.
  const std::vector<Case> cases = {
      {"a scan: the product's answer is the payload", Command(g12, 12, 2, 2), 1, R"({"scan":"done"})", "<none>",
       "<none>"},
      {"a service pack: recorded, acknowledged by its task", Command(g116, 116, 1, 2), 0, "", "3:" + g116, "<none>"},
      {"an upgrade: recorded", Command(g117, 117, 1, 2), 1, "{}", "3:" + g116, "3:" + g117},
      {"a minor upgrade: recorded", Command(g120, 120, 1, 2), 1, "{}", "3:" + g116, "3:" + g120},
      {"unregister: the product is told", Command(g111, 111, 1, 2), 1, "{}", "3:" + g116, "3:" + g120},
      {"the library fails it", Command(g104, 104, 1, 1), 2, "{}", "3:" + g116, "3:" + g120},
      {"no GUID: not acknowledged", Command("", 113, 1, 2), 0, "", "3:" + g116, "3:" + g120},
  };
  LibraryStandIn library;
  // The scan command has id 12, but its answer is filed under 13.
  library.answers[13] = R"({"scan":"done"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t acks = Taken("cmdAck").size();
    CommandOutcome outcome;
    road_->ProcessHeartbeatCommand(comm_, &library, c.command, &outcome);
    if (c.ackStatus == 0) {
      // No acknowledgement may have arrived at all, so the total is compared; a search by GUID
      // would miss one sent under another GUID.
      EXPECT_EQ(Taken("cmdAck").size(), acks);
    } else {
      const std::vector<Json::Value> seen = AcksFor(c.command.guid);
      // Each acknowledged case has its own GUID, so acknowledgements from earlier rows cannot
      // count here.
      ASSERT_EQ(seen.size(), 1u);
      Json::Value command;
      ASSERT_TRUE(mgmtpeer::ParseJsonText(c.command.json, command));
      EXPECT_EQ(seen[0]["dataId"].asUInt(), command["cmd"]["id"].asUInt());
      EXPECT_EQ(seen[0]["payload"]["cmdStus"].asInt(), c.ackStatus);
      EXPECT_EQ(seen[0]["payload"]["cmdLogActn"].asInt(), 3);
      Json::StreamWriterBuilder writer;
      // Without indentation the writer gives compact text, which can be compared with literals
      // such as {"scan":"done"}.
      writer["indentation"] = "";
      EXPECT_EQ(Json::writeString(writer, seen[0]["payload"]["ackPayload"]), c.ackPayload);
    }
    EXPECT_EQ(RecordGuid(DB_ID_CLIENT_SP_CMD_INFO), c.spRecord);
    EXPECT_EQ(RecordGuid(DB_ID_CLIENT_UP_CMD_INFO), c.upRecord);
  }
  // The upgrade record also went to the settings the upgraded agent reads at its start.
  auto fromIni = reinterpret_cast<decltype(&GetUpgrdCmdInfoFromINI)>(
      GetProcAddress(GetModuleHandleW(L"agentutil.dll"), "GetUpgrdCmdInfoFromINI"));
  ASSERT_NE(fromIni, nullptr);
  UPGRD_CMD_INFO ini{};
  ASSERT_TRUE(fromIni(nullptr, &ini));
  // Commands 117 and 120 both stored an upgrade record; the settings hold the later one.
  EXPECT_EQ(std::string(ini.UPCMDGUID), g120);
  // Unregistering told the product (its request 28).
  bool told = false;
  for (const SeenByLibrary& s : library.Seen()) told = told || (s.id == 28 && s.context == CSP_CONTEXT_AV);
  EXPECT_TRUE(told);
}

TEST_F(Followups, NodeActivationAndTheRegistrationQueryAreNotedForThePass) {
  LibraryStandIn library;
  CommandOutcome outcome;
  // One outcome object serves both commands, so the second adds its note to what the first left.
  road_->ProcessHeartbeatCommand(comm_, &library, Command("8d1f0000-0000-4000-8000-000000000001", 1, 1, 2), &outcome);
  EXPECT_TRUE(outcome.nodeActivated);
  EXPECT_FALSE(outcome.registrationReread);
  library.answers[109] = R"({"reg":3})";
  road_->ProcessHeartbeatCommand(comm_, &library, Command("8d1f0000-0000-4000-8000-000000000109", 109, 1, 1), &outcome);
  EXPECT_TRUE(outcome.registrationReread);
  EXPECT_EQ(outcome.registrationStatus, 3);  // the fixture registered the machine
}

}  // namespace
}  // namespace roadtest
