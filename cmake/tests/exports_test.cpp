// Each deliverable exports exactly the symbols of its list file, and the agent folder of the build
// holds the deliverables and nothing else, as an installation lays it out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmake/tests/elf_symbols.h"

namespace {

namespace fs = std::filesystem;
using exportcheck::DynamicSymbols;
using exportcheck::IsToolchainSymbol;
using exportcheck::MarkedSymbols;
using Names = std::set<std::string>;

// One line of the build's list of deliverables: "<file>|<export list or ->|<object>|<object>...".
struct Deliverable {
  std::string file;
  std::string exports;  // "-" for a program
  std::vector<std::string> objects;
  std::string Name() const { return fs::path(file).filename().string(); }
};

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

std::vector<Deliverable> Deliverables() {
  std::ifstream in(AGENT_DELIVERABLES_FILE);
  std::vector<Deliverable> all;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto parts = Split(line, '|');
    if (parts.size() < 2) continue;
    all.push_back({parts[0], parts[1], std::vector<std::string>(parts.begin() + 2, parts.end())});
  }
  return all;
}

std::vector<Deliverable> Libraries() {
  std::vector<Deliverable> libraries;
  for (const auto& d : Deliverables()) {
    if (d.exports != "-") libraries.push_back(d);
  }
  return libraries;
}

// The names of an export list: one a line, blank lines and "#" comment lines skipped.
Names ExportList(const std::string& path) {
  std::ifstream in(path);
  Names names;
  for (std::string line; std::getline(in, line);) {
    line.erase(0, line.find_first_not_of(" \t\r"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (!line.empty() && line[0] != '#') names.insert(line);
  }
  return names;
}

Names WithoutToolchain(Names names) {
  std::erase_if(names, IsToolchainSymbol);
  return names;
}

Names Minus(const Names& a, const Names& b) {
  Names out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

std::string Join(const Names& names) {
  std::string out;
  for (const auto& n : names) out += "\n  " + n;
  return out;
}

// What a library exports beyond its list and what of its list it does not export.
std::string Differences(const std::string& file, const Names& list) {
  const Names exported = WithoutToolchain(DynamicSymbols(file));
  const Names extra = Minus(exported, list);
  const Names missing = Minus(list, exported);
  std::string report;
  if (!extra.empty()) report += "exported but not listed:" + Join(extra);
  if (!missing.empty()) report += "\nlisted but not exported:" + Join(missing);
  return report;
}

TEST(Exports, TheBuildHasDeliverables) {
  // A list that lost its entries would let every other check pass on nothing.
  EXPECT_GE(Libraries().size(), 10u);
}

TEST(Exports, EachLibraryExportsExactlyItsList) {
  for (const auto& d : Libraries()) {
    SCOPED_TRACE(d.Name());
    EXPECT_EQ(Differences(d.file, ExportList(d.exports)), "") << "list: " << d.exports;
  }
}

TEST(Exports, EachExportTheSourcesMarkIsListed) {
  // An export marked in the code (extern "C" with default visibility) but left out of the list
  // would silently be hidden by the version script.
  for (const auto& d : Libraries()) {
    SCOPED_TRACE(d.Name());
    ASSERT_FALSE(d.objects.empty());
    Names marked;
    for (const auto& object : d.objects) marked.merge(MarkedSymbols(object));
    EXPECT_EQ(Join(Minus(WithoutToolchain(marked), ExportList(d.exports))), "") << "list: " << d.exports;
  }
}

TEST(Exports, TheCheckSeesWhatAListLeavesOut) {
  // The loader's test module exports two functions and is built without a list.
  const std::string module = PLATMODTEST_MODULE;
  EXPECT_EQ(Differences(module, {"PlatModTestAdd", "PlatModTestCount"}), "");
  EXPECT_EQ(Differences(module, {"PlatModTestAdd"}), "exported but not listed:\n  PlatModTestCount");
  EXPECT_EQ(Differences(module, {"PlatModTestAdd", "PlatModTestCount", "Gone"}), "\nlisted but not exported:\n  Gone");
}

TEST(AgentFolder, HoldsOnlyTheDeliverables) {
  Names expected;
  for (const auto& d : Deliverables()) expected.insert(d.Name());
  Names present;
  for (const auto& entry : fs::directory_iterator(AGENT_BIN_FOLDER)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(entry.is_regular_file()) << name << " is not a file";
    present.insert(name);
  }
  EXPECT_EQ(Join(Minus(present, expected)), "") << "in the agent folder but not deliverables";
  EXPECT_EQ(Join(Minus(expected, present)), "") << "deliverables missing from the agent folder";
}

}  // namespace
