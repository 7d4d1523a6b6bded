// Growth: many agents on one machine, each an installed agent in a simulated machine of its own and a
// process of its own, registered and heartbeating every minute against one loopback peer (real time).
// Reported: heartbeats the peer saw per agent, each agent's CPU time in a window between two of its
// exchanges, and each agent's resident memory while idle.
//
//   engine_fleet [agents=100] [minutes=3]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "agent/engine/agentengine.h"
#include "comm/messages/include/jsontext.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"
#include "tools/mgmtpeer/peer.h"

// Runs in two roles from one binary. The parent starts the peer, spawns itself once per agent with
// --agent, samples the children through /proc and prints the figures; a child installs an agent
// under its own temporary root, starts the engine and waits. Two pipes per child carry the
// control: a line on its output says that start-up succeeded, and end of file on its input tells
// it to clean up. Heartbeat times reach the parent through the peer's handler, in a map guarded by
// a mutex. CPU and memory must be read before the inputs are closed, while the processes still
// exist.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// ---- One agent (a child process) ----

int RunAgent(int port, const std::string& caFile) {
  // Declared first so that it is destroyed last, after the engine has been cleaned up and
  // unloaded. The exit codes 2 to 6 tell which stage of the start failed.
  plat::testing::TempSysroot root;
  agentkit::AgentInstall install{.modules = {"agentengine.dll", "devmark.dll", "serverlink.dll", "agentreply.dll",
                                             "msgreader.dll", "msgwriter.dll", "agentutil.dll", "editioninfo.dll",
                                             "tracelog.dll", "registry.dll", "agentres.dll"}};
  install.advancedSettings = "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\nservercafile=" +
                             plat::WideToUtf8Lossy(plat::HostToWindowsPath(caFile)) + "\r\n";
  const agentkit::InstalledAgent agent = agentkit::InstallAgent(install);
  const Json::Value tenant =
      mgmtpeer::TenantDocument(mgmtpeer::PeerConfig{}, static_cast<uint16_t>(port), "TENANT-FLEET", 1);
  char text[kTenantFileBufferSize];
  if (!EncryptEncodeTenantInfo(FastJsonText(tenant).c_str(), text, sizeof text)) return 2;
  plat::testing::WriteHostFile(agent.Tenant(), text);
  HMODULE engine = LoadLibraryW((agent.folder + L"agentengine.dll").c_str());
  if (engine == nullptr) return 3;
  const int32_t registered = 3;
  // Stored before the engine is started, so that start-up finds the registration already in place.
  if (!SetClientRegStatus(&registered, false)) return 4;
  auto start = reinterpret_cast<decltype(&ClientAgentCoreStartUp)>(GetProcAddress(engine, "ClientAgentCoreStartUp"));
  auto clean = reinterpret_cast<decltype(&ClientAgentCoreCleanUp)>(GetProcAddress(engine, "ClientAgentCoreCleanUp"));
  if (start == nullptr || clean == nullptr) return 5;
  if (!start(L"", L"", L"localhost", "127.0.0.1", static_cast<WORD>(port), 0, 0, 0, 0, 30, 30, 0, 0, 1, 0)) return 6;
  // The parent blocks in read until this line comes. Standard output is a pipe here and so is
  // buffered: without the flush the line would stay in this process and the parent would keep
  // waiting.
  std::printf("ready\n");
  std::fflush(stdout);
  // Runs until the parent closes our input.
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  clean(L"", L"", L"localhost", "127.0.0.1", static_cast<WORD>(port), 0, 30, 30, 0, 1);
  FreeLibrary(engine);
  return 0;
}

// ---- The parent ----

struct Child {
  pid_t pid = 0;
  int input = -1;   // its standard input (closing it stops the agent)
  int output = -1;  // its standard output ("ready")
};

// Starts one child and returns the parent's ends of its two pipes, which the caller must close. A
// failed pipe or spawn aborts the whole run.
Child Spawn(const std::string& self, int port, const std::string& caFile) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The child must not keep the write end of its own input: while a copy of it is open, read does
  // not report end of file and the agent would not stop.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string portText = std::to_string(port);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--agent"), const_cast<char*>(portText.c_str()),
                  const_cast<char*>(caFile.c_str()), nullptr};
  Child child;
  if (posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. If it kept out[1], reading from a child that died before
  // its ready line would block instead of giving end of file.
  close(in[0]);
  close(out[1]);
  child.input = in[1];
  child.output = out[0];
  return child;
}

// User and system time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The process name in parentheses may itself hold spaces or ')', so counting starts behind the
  // last one. Skipping two characters lands on field 3; fields 14 and 15 are the user and system
  // time.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Gives -1 when the file or its VmRSS line is missing.
long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sorts its own copy. An even count gives the upper of the two middle values: 1, 2, 3, 4 yields 3.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int RunFleet(const std::string& self, int agents, int minutes) {
  mgmtpeer::ManagementPeer peer;  // its CA file in a folder of its own, removed when it stops
  std::string error;
  if (!peer.Start(&error)) {
    std::fprintf(stderr, "peer: %s\n", error.c_str());
    return 1;
  }
  std::mutex mutex;
  std::map<std::string, std::vector<Clock::time_point>> heartbeats;  // by client GUID
  peer.AddHandler([&](const mgmtpeer::HttpRequest& request, mgmtpeer::HttpReply&) {
    Json::Value body;
    // An entry appears with an agent's first setClientData, so an agent that sent none is missing
    // from the count and does not lower the reported minimum.
    if (mgmtpeer::ParseJsonText(request.body, body) && body.get("type", "").asString() == "setClientData") {
      std::lock_guard<std::mutex> lock(mutex);
      heartbeats[body.get("clientGuid", "").asString()].push_back(Clock::now());
    }
    return false;
  });
  std::vector<Child> children;
  for (int i = 0; i < agents; ++i) children.push_back(Spawn(self, peer.port(), peer.caFile()));
  int ready = 0;
  for (Child& c : children) {
    char buffer[16] = {};
    if (read(c.output, buffer, sizeof buffer - 1) > 0 && std::string(buffer).rfind("ready", 0) == 0) ++ready;
  }
  std::printf("%d of %d agents started\n", ready, agents);
  // CPU of every agent, sampled every second, to find windows between exchanges.
  std::vector<std::vector<std::pair<Clock::time_point, long>>> samples(children.size());
  const Clock::time_point begin = Clock::now();
  long rssTotal = 0, rssMax = 0;
  while (Clock::now() < begin + std::chrono::minutes(minutes)) {
    for (size_t i = 0; i < children.size(); ++i) samples[i].push_back({Clock::now(), CpuTicks(children[i].pid)});
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (const Child& c : children) {
    const long rss = RssKb(c.pid);
    rssTotal += rss;
    rssMax = std::max(rssMax, rss);
  }
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  // Between exchanges: an exchange (statuses, the 10 s pause, the heartbeat) takes about 11 s of
  // every minute, so most 5 s windows of an agent hold none; their median is its idle CPU.
  std::vector<double> quietCpuMs, perAgentBeats;
  {
    // The agents are still running here, so the handler may be adding heartbeats at the same
    // moment.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& entry : heartbeats) perAgentBeats.push_back(static_cast<double>(entry.second.size()));
  }
  for (const auto& s : samples) {
    // Neighbouring windows share one sample. With 180 samples the starts are 0, 5, ... 170, which
    // makes 35 windows; at 100 ticks a second, a difference of 3 ticks counts as 30 ms.
    for (size_t a = 0; a + 5 < s.size(); a += 5) {
      quietCpuMs.push_back(1000.0 * static_cast<double>(s[a + 5].second - s[a].second) / ticksPerSecond);
    }
  }
  double beatsMin = 1e9, beatsMax = 0;
  for (double b : perAgentBeats) {
    beatsMin = std::min(beatsMin, b);
    beatsMax = std::max(beatsMax, b);
  }
  long totalTicks = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    if (!samples[i].empty()) totalTicks += samples[i].back().second - samples[i].front().second;
  }
  std::printf("agents seen by the peer: %zu; heartbeats per agent in %d min: min %.0f, max %.0f\n",
              perAgentBeats.size(), minutes, beatsMin, beatsMax);
  std::printf("CPU of all agents over the run: %.0f ms (%.2f ms per agent per minute)\n",
              1000.0 * static_cast<double>(totalTicks) / ticksPerSecond,
              1000.0 * static_cast<double>(totalTicks) / ticksPerSecond / agents / minutes);
  std::printf("CPU per agent per 5 s window: median %.1f ms, max %.1f ms\n", Median(quietCpuMs),
              quietCpuMs.empty() ? 0.0 : *std::max_element(quietCpuMs.begin(), quietCpuMs.end()));
  std::printf("resident memory per agent: mean %ld KB, max %ld KB\n", rssTotal / std::max(agents, 1), rssMax);
  // All inputs are closed before the first wait. A later child inherits the parent's write ends
  // for the earlier ones, so an earlier agent sees end of file once the later ones have exited
  // too; closing and waiting in one loop would hang.
  for (Child& c : children) close(c.input);
  for (Child& c : children) {
    int status = 0;
    waitpid(c.pid, &status, 0);
    close(c.output);
  }
  peer.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--agent") return RunAgent(std::atoi(argv[2]), argv[3]);
  const int agents = argc >= 2 ? std::atoi(argv[1]) : 100;
  const int minutes = argc >= 3 ? std::atoi(argv[2]) : 3;
  char self[4096] = {};
  // The link gives the running binary whatever the current folder is. readlink adds no terminator,
  // hence the explicit length below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  return RunFleet(std::string(self, static_cast<size_t>(n)), agents, minutes);
}
