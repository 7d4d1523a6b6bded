/*
 * Sets up an installed agent for each test, with a stub program in buildfetch.exe's place, and
 * reads back what that stub recorded. SetUp loads the library from the agent folder and publishes
 * its handle in a global, through which exports are bound, so they can be bound only between SetUp
 * and TearDown. Starts are observed through a "<program>.args" file: Forget deletes it, Started
 * tests for it, and StartedWith polls until it appears.
 */
#include "deploy/libs/prepsetup/tests/prepsetup_fixture.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace prepsetup_test {

namespace fs = std::filesystem;

namespace {
HMODULE g_library = nullptr;
}

HMODULE InstalledLibrary() { return g_library; }

HMODULE LoadedModule(const char* name) {
  const std::wstring wide(name, name + std::strlen(name));
  return GetModuleHandleW((std::wstring(agentkit::kAgentFolder) + wide).c_str());
}

void InstalledAgent::SetUp() {
  agent_ = agentkit::InstallAgent({.modules = {"prepsetup.dll", "agentutil.dll", "editioninfo.dll", "tracelog.dll"}});
  fs::copy_file(JOBSTUB_PROGRAM, agent_.Host("buildfetch.exe"), fs::copy_options::overwrite_existing);
  module_ = LoadLibraryW((agent_.folder + L"prepsetup.dll").c_str());
  ASSERT_NE(module_, nullptr);
  g_library = module_;
}

void InstalledAgent::TearDown() {
  g_library = nullptr;
  // GoogleTest runs TearDown even after a fatal failure in SetUp, so the module may be null.
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool InstalledAgent::Started(const std::string& program) const { return fs::exists(root_.Host(program + ".args")); }

void InstalledAgent::Forget(const std::string& program) const { fs::remove(root_.Host(program + ".args")); }

std::optional<std::vector<std::string>> InstalledAgent::StartedWith(const std::string& program) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Started(program)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> args;
  std::istringstream lines(ReadText(root_.Host(program + ".args")));
  // One argument per line: an empty line is an empty argument, and an empty file gives an empty
  // list, not nullopt.
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  return args;
}

}  // namespace prepsetup_test
