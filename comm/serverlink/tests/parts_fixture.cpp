/*
 * Supplies tests with files in a work folder, sorted folder listings, comparable log steps and
 * repeatable bulk data. SetUp puts an empty file named keep in the work folder, so a listing of it
 * includes that name unless the test removes it.
 */
#include "comm/serverlink/tests/parts_fixture.h"

#include <dirent.h>

#include <algorithm>
#include <random>
#include <regex>

namespace sltest {

void PartsFixture::SetUp() { plat::testing::WriteHostFile(HostWork("keep"), ""); }

void PartsFixture::WriteWork(const std::string& name, const std::string& bytes) const {
  plat::testing::WriteHostFile(HostWork(name), bytes);
}

std::vector<std::string> PartsFixture::List(const std::string& hostFolder) {
  std::vector<std::string> names;
  // A folder that cannot be opened yields an empty list, just like an empty one.
  if (DIR* dir = opendir(hostFolder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> LogSteps(const std::string& log, const std::set<std::string>& functions) {
  // The message may span lines. The source line number is matched but not captured, so "[INFO]
  // Request: abc [a.cpp F:12]" plus CRLF becomes "INFO F: Request: ... (a.cpp)".
  static const std::regex kLine(R"(\[([A-Z]+)\] ([\s\S]*?) \[([a-z_]+\.cpp) ([A-Za-z_:]+):\d+\]\r\n)");
  std::vector<std::string> steps;
  for (std::sregex_iterator it(log.begin(), log.end(), kLine), end; it != end; ++it) {
    const std::smatch& m = *it;
    if (functions.count(m[4]) == 0) continue;
    std::string message = m[2];
    for (const char* varying : {"Request: ", "Data guid: "}) {
      if (message.rfind(varying, 0) == 0) message = std::string(varying) + "...";
    }
    steps.push_back(m[1].str() + " " + m[4].str() + ": " + message + " (" + m[3].str() + ")");
  }
  return steps;
}

std::string NoiseBytes(size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  // Each draw supplies eight bytes, lowest first; size 10 takes two draws and uses two bytes of
  // the second.
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t v = generator();
    for (size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(v >> (8 * j));
  }
  return bytes;
}

}  // namespace sltest
