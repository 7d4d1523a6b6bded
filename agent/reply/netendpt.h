// The machines of the Windows network that this machine can browse (command 104), from netscan's
// live enumeration run with the network identity of the NetworkService account.
#pragma once

#include <string>

#include "platform/wintypes.h"
#include "sysinfo/netscan/netscan.h"

class CEnumNetworkEndpt {
 public:
  // Enumerates and writes the text; FALSE when netscan gives no list (no machine, or a failure).
  // The list is freed before this returns (*list is null then).
  BOOL GetEnumeratedMachine(SERVER_RECORD_NODE** list, std::string& text);
  // {"mcinf":[{"dnm","enm","os"},...],"enmtm":...} of the list, in list order.
  void ToJson(const SERVER_RECORD_NODE* list, std::string& text);
};
