// The batch filter: which commands of one heartbeat answer are stale (repeats, pairs that undo each
// other, upgrades made pointless by a later one); each is acknowledged as skipped when it is marked.
#include <algorithm>
#include <map>
#include <set>

#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "comm/messages/include/cspmsgparser.h"

const std::vector<std::pair<DWORD, DWORD>>& CommandPairTable() {
  static const std::vector<std::pair<DWORD, DWORD>> kPairs = {{2, 6},   {4, 7},   {5, 8},   {20, 21},   {23, 24},
                                                              {29, 30}, {31, 32}, {40, 41}, {124, 125}, {107, 108}};
  return kPairs;
}

DWORD FirstRequestId(const std::string& json) {
  if (json.empty()) {
    ENGINE_LOG_ERROR("Invalid Command.");
    return 0;
  }
  ICSPMsgParser* parser = nullptr;
  if (!CreateICSPMsgParserObj(&parser) || parser == nullptr) {
    ENGINE_LOG_ERROR("CreateICSPMsgParserObj() failed.");
    return 0;
  }
  DWORD id = 0;
  REQUEST_DETAILS* list = nullptr;
  if (!parser->OpenMsg(json.c_str())) {
    ENGINE_LOG_ERROR("pICSPMsgParser->OpenMsg failed");
  } else if (!parser->ParseRequestMsg(&list)) {
    ENGINE_LOG_ERROR("ParseRequestMsg failed");
  } else if (list != nullptr) {
    id = list->dwCommandId;
  }
  parser->FreeRequestMsg(&list);
  if (!parser->CloseMsg()) ENGINE_LOG_ERROR("pICSPMsgParser->CloseMsg failed");
  if (!DeleteICSPMsgParserObj(parser)) ENGINE_LOG_ERROR("DeleteICSPMsgParserObj failed");
  return id;
}

std::vector<bool> MarkCommandsToSkip(const std::vector<DWORD>& ids, std::vector<size_t>* order) {
  std::vector<bool> skip(ids.size(), false);
  auto mark = [&](size_t i) {
    if (skip[i]) return;
    skip[i] = true;
    if (order != nullptr) order->push_back(i);
  };
  auto positions = [&](DWORD id) {
    std::vector<size_t> at;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) at.push_back(i);
    }
    return at;
  };
  // Repeats: every occurrence before the last one, nearest to it first.
  std::set<DWORD> distinct(ids.begin(), ids.end());
  distinct.erase(0);
  for (DWORD id : distinct) {
    const std::vector<size_t> at = positions(id);
    for (size_t k = at.size() - 1; k-- > 0;) mark(at[k]);
  }
  // Undone pairs: the k-th X before the k-th Y undoes both.
  for (const auto& [x, y] : CommandPairTable()) {
    const std::vector<size_t> xs = positions(x);
    const std::vector<size_t> ys = positions(y);
    for (size_t k = 0; k < xs.size() && k < ys.size(); ++k) {
      if (xs[k] > ys[k]) continue;
      const bool xWasMarked = skip[xs[k]];
      mark(xs[k]);
      mark(ys[k]);
      if (!xWasMarked) break;
    }
  }
  // Upgrades: a full upgrade makes a minor upgrade and a service pack pointless; a minor upgrade a
  // service pack.
  auto last = [&](DWORD id) {
    const std::vector<size_t> at = positions(id);
    if (!at.empty()) mark(at.back());
  };
  const bool upgrade = !positions(CSP_CMD_ID_SET_CLIENT_UPGRADE).empty();
  const bool minor = !positions(CSP_CMD_ID_SET_CLIENT_MINOR_UPGRADE).empty();
  if (upgrade) {
    last(CSP_CMD_ID_SET_CLIENT_MINOR_UPGRADE);
    last(CSP_CMD_ID_SET_CLIENT_APPLY_SERVICE_PACK);
  } else if (minor) {
    last(CSP_CMD_ID_SET_CLIENT_APPLY_SERVICE_PACK);
  }
  return skip;
}

bool RPMarkCommandsToSkip(const std::vector<PendingCommand>& commands, IClientComm* object, std::vector<bool>& skip) {
  std::vector<DWORD> ids;
  ids.reserve(commands.size());
  for (const PendingCommand& c : commands) ids.push_back(FirstRequestId(c.json));
  std::vector<size_t> order;
  const std::vector<bool> marks = MarkCommandsToSkip(ids, &order);
  for (size_t i : order) {
    CS_COMMAND_ACK ack;
    FillCommandAck(&ack, ids[i], commands[i].guid, CMD_STATUS_SKIPPED, 0, commands[i].logAction);
    SendSkipCommandAck(ack, object);
  }
  skip.insert(skip.end(), marks.begin(), marks.end());
  ENGINE_LOG_INFO("Exit.");
  return true;
}

bool SendSkipCommandAck(const CS_COMMAND_ACK& ack, IClientComm* object) {
  ENGINE_LOG_INFO("Entry.");
  SendAckOrStore(object, ack);
  ENGINE_LOG_INFO("Exit.");
  return true;
}
