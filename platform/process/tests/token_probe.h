// What the calling process's own token says, as one line a test compares: the same probe runs in
// the test itself and in the programs it starts.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process/toolhelp.h"
#include "platform/process/usertoken.h"

namespace proctest {

// "<user> <elevated> <member> <administrators' attributes, - when absent> <linked: 1/0>"; "error"
// when a call that must work failed.
inline std::string DescribeOwnToken() {
  static const unsigned char kAdministrators[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "error open";
  std::string line;
  const char* user = std::getenv("AGENT_LOGON_USER");
  line += user != nullptr ? user : "(self)";
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size)) return "error elevation";
  line += " " + std::to_string(elevation.TokenIsElevated);
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, const_cast<unsigned char*>(kAdministrators), &member)) return "error member";
  line += member ? " 1" : " 0";
  // Sized by a first call, as callers do.
  if (GetTokenInformation(token, TokenGroups, nullptr, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return "error groups size";
  }
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) return "error groups";
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  std::string admins = "-";
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (std::memcmp(groups->Groups[i].Sid, kAdministrators, sizeof(kAdministrators)) == 0) {
      admins = std::to_string(groups->Groups[i].Attributes);
    }
  }
  line += " " + admins;
  TOKEN_LINKED_TOKEN linked{};
  const bool hasLinked = GetTokenInformation(token, TokenLinkedToken, &linked, sizeof(linked), &size) != FALSE;
  if (hasLinked) CloseHandle(linked.LinkedToken);
  line += hasLinked ? " 1" : " 0";
  CloseHandle(token);
  return line;
}

}  // namespace proctest
