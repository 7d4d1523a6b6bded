// The peer's journal for a person watching it: one line per request as it arrives (its action, the
// data id, the command it acknowledges and the acknowledgement's status), and commands queued by
// dropping files into an inbox folder.
#pragma once

#include <cstdio>
#include <string>

#include "tools/mgmtpeer/peer.h"

namespace mgmtpeer {

// Prints each request to `out` as it arrives. With an inbox folder, each "*.json" file found there
// when a request arrives (a JSON array of "cmds" elements) is queued for the next answer that
// carries commands, and removed.
void AttachJournal(ManagementPeer& peer, FILE* out, const std::string& inbox);

// The line the journal prints for one request body (without time and prefix).
std::string DescribeRequest(const std::string& target, const Json::Value& body);

}  // namespace mgmtpeer
