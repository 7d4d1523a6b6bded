// What every stand-in program shares: its role is its lower-cased file name, what it is told comes
// from $AGENT_SYSROOT/standins/<file name>.txt (lines "key=value"), and every start is appended to
// $AGENT_SYSROOT/standins/starts.txt as one line: the file name, the logon it was started for
// ("<user>:<elevated>", ":" when started plainly) and each argument, separated by tabs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "platform/wintypes.h"

namespace standin {

inline std::string name;
inline std::map<std::string, std::string> told;

inline std::string Folder() {
  const char* root = std::getenv("AGENT_SYSROOT");
  return root != nullptr ? std::string(root) + "/standins/" : std::string();
}

inline void Append(const std::string& file, const std::string& line) {
  if (Folder().empty()) return;
  const int fd = open((Folder() + file).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  // One write: lines of programs running at once never interleave.
  const ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

inline DWORD Told(const char* key, DWORD fallback) {
  auto it = told.find(key);
  return it == told.end() ? fallback : static_cast<DWORD>(std::strtoul(it->second.c_str(), nullptr, 10));
}

// Takes the role from argv[0], reads what the program is told and records the start.
inline void Begin(int argc, char** argv) {
  std::string first = argc > 0 ? argv[0] : "";
  const size_t slash = first.find_last_of("/\\");
  name = slash == std::string::npos ? first : first.substr(slash + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::ifstream in(Folder() + name + ".txt");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq != std::string::npos) told[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

inline void RecordStart(int argc, char** argv) {
  const char* user = std::getenv("AGENT_LOGON_USER");
  const char* elevated = std::getenv("AGENT_LOGON_ELEVATED");
  std::string line = name + "\t" + (user ? user : "") + ":" + (elevated ? elevated : "");
  for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
  Append("starts.txt", line + "\n");
}

}  // namespace standin
