/*
 * Runs real nginx and tinyproxy processes on loopback ports, each with its configuration, logs and
 * other files in a temporary folder of its own. Starting a server means picking ports that are
 * free at that moment, writing the configuration around them, spawning the program and waiting
 * until it answers; if a port is lost in between, the whole round is repeated with new ones. The
 * tests put files under nginx's root and later read its access log to see which requests really
 * arrived. The process has to be stopped before its folder is removed, and the log has to settle
 * before it is read.
 */
#include "deploy/libs/webfetch/tests/test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools/testpki/testpki.h"

// Passed on to the spawned programs, so they run with the test's own environment.
extern char** environ;

namespace webfetchtest {
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and replaces an existing file. Errors are thrown, so a server is
// not started on a configuration that could not be written.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A CA and a server certificate it signs for 127.0.0.1 and localhost, as PEM files in `dir`:
// ca.pem, <name>.pem and <name>.key.
bool MakePki(const std::string& dir, const std::string& name, bool withCaFile, std::string* error) {
  // Each call makes a new CA, so certificates from two calls do not share an issuer.
  auto caKey = testpki::NewKey();
  auto key = testpki::NewKey();
  if (!caKey || !key) {
    *error = "no keys";
    return false;
  }
  const testpki::CertSpec caSpec{"webfetch test CA", nullptr, 1, -3600, 86400};
  auto ca = testpki::MakeCert(caKey.get(), caSpec, nullptr, nullptr);
  const testpki::CertSpec spec{"localhost", "DNS:localhost,IP:127.0.0.1", 2, -3600, 86400};
  // A missing CA leaves cert null as well, so the one check below covers both failures.
  auto cert = ca ? testpki::MakeCert(key.get(), spec, ca.get(), caKey.get()) : nullptr;
  if (!cert) {
    *error = "no certificates";
    return false;
  }
  // Only one call per folder should write ca.pem, as a second one would replace the CA that the
  // first certificate chains to.
  if (withCaFile) WriteText(dir + "/ca.pem", testpki::CertPem(ca.get()));
  // The server's own certificate has to come first in the file; nginx takes those after it as the
  // chain to send.
  WriteText(dir + "/" + name + ".pem", testpki::CertPem(cert.get()) + testpki::CertPem(ca.get()));
  WriteText(dir + "/" + name + ".key", testpki::KeyPem(key.get()));
  return true;
}

// With the daemon and the master process off, the spawned process is the one that serves: its pid
// is the one in the pid file, and killing it leaves no worker behind. The tests match the text of
// the log format (range=, auth=, status=, sent=), so it can only be changed together with them.
std::string NginxConfig(const std::string& d, uint16_t http, uint16_t https, uint16_t stranger) {
  std::ostringstream c;
  // /noranges/ ignores ranges, and /ignoranges/ does too while still announcing them. /nolength/
  // passes the body through a substitution, which makes nginx drop Content-Length. /slow/ sends
  // 256 KiB a second, and /fast/ serves the same files without that limit. /closing/ serves the
  // ordinary files but ends the connection after each answer.
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "error_log " << d << "/error.log warn;\npid " << d << "/nginx.pid;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n"
    << "  log_format t28 '$request_method $request_uri conn=$connection tls=$ssl_session_reused "
       "range=[$http_range] auth=[$http_authorization] status=$status sent=$body_bytes_sent';\n"
    << "  access_log " << d << "/access.log t28;\n"
    << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
    << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
    << "  scgi_temp_path " << d << "/tmp/scgi;\n"
    << "  default_type application/octet-stream;\n  sendfile on;\n  keepalive_timeout 5;\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << http << ";\n"
    << "    listen 127.0.0.1:" << https << " ssl;\n"
    << "    ssl_certificate " << d << "/server.pem;\n    ssl_certificate_key " << d << "/server.key;\n"
    << "    ssl_session_cache shared:webfetch:1m;\n"  // as servers keep them: sessions can be resumed
    << "    root " << d << "/www;\n"
    << "    location /auth/ { auth_basic \"webfetch\"; auth_basic_user_file " << d << "/htpasswd; }\n"
    << "    location /noranges/ { max_ranges 0; }\n"
    << "    location /ignoranges/ { max_ranges 0; add_header Accept-Ranges bytes; }\n"
    << "    location /nolength/ { sub_filter_types *; sub_filter 'never-in-a-body' 'x'; sub_filter_once off; }\n"
    << "    location /slow/ { limit_rate 262144; }\n"
    << "    location /fast/ { alias " << d << "/www/slow/; }\n"
    << "    location /closing/ { alias " << d << "/www/files/; keepalive_timeout 0; }\n"
    << "    location = /status/404 { return 404; }\n"
    << "    location = /status/500 { return 500; }\n"
    << "    location = /status/503 { return 503; }\n"
    << "  }\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << stranger << " ssl;\n"
    << "    ssl_certificate " << d << "/stranger.pem;\n    ssl_certificate_key " << d << "/stranger.key;\n"
    << "    root " << d << "/www;\n"
    << "  }\n"
    << "}\n";
  return c.str();
}

}  // namespace

TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so pattern
  // holds the real path afterwards.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/webfetch-test.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The overload with an error code does not throw on a file system error, which would end the
  // program if it left a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

bool Background::Start(const std::vector<std::string>& argv, const std::string& output) {
  // An object holds one process at a time; starting again ends the earlier one.
  Kill();
  std::vector<char*> args;
  // posix_spawn takes pointers to non-const char, though it does not change the strings. They
  // point into argv, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Opened for appending, so after a restart the output of the earlier run is still there.
  // Standard error follows into the same file.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The pid is unspecified after a failed spawn, so it is reset; otherwise Kill could signal a
  // process that is not ours.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

void Background::Kill() {
  // Besides making a second call harmless, this keeps 0 and -1 away from kill, where they mean a
  // whole process group and every process that may be signalled.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Waits for the process to be gone and collects it. Its ports and files are then released, and
  // no zombie stays behind.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Binding to port 0 lets the system choose, and getsockname tells which port it was. The socket is
// closed on return, so another process may take the port before the caller does; the Start methods
// therefore try several times. Returns 0 if the bind fails.
uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Tries every 10 ms for up to 10 seconds, with a new socket for each attempt. It only shows that
// something accepts connections, not which process does.
bool WaitForPort(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

namespace {

// Waits up to 5 s for `path` to name `pid` (nginx gives up on a taken port after 2.5 s).
bool WaitForPidFile(const std::string& path, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // A file that is missing or still empty parses as 0, which is no child's pid, so the loop
    // simply goes on.
    if (std::strtol(ReadFileBytes(path).c_str(), nullptr, 10) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

// Members are destroyed after this body has run, so nginx is gone before dir_ is removed from
// under it.
Nginx::~Nginx() { process_.Kill(); }

bool Nginx::Start(std::string* error) {
  const std::string& d = dir_.path();
  // The second certificate comes from a CA that is not written out, so a client that trusts only
  // ca.pem must reject the third port. Both are made once, since only the ports change between
  // attempts.
  if (!MakePki(d, "server", true, error) || !MakePki(d, "stranger", false, error)) return false;
  caFile_ = d + "/ca.pem";
  WriteText(d + "/htpasswd", "webuser:{PLAIN}webpass\n");
  // nginx makes the last folder of each of its temporary paths but not the parents, so tmp has to
  // exist.
  fs::create_directories(d + "/tmp");
  fs::create_directories(d + "/www/files");
  for (int attempt = 0; attempt < 5; ++attempt) {
    httpPort_ = FreeLoopbackPort();
    httpsPort_ = FreeLoopbackPort();
    strangerPort_ = FreeLoopbackPort();
    // Each port is released before the next one is asked for, so the same number can come back
    // twice. Such a round uses up one of the five attempts.
    if (httpPort_ == httpsPort_ || httpsPort_ == strangerPort_ || httpPort_ == strangerPort_) continue;
    WriteText(d + "/nginx.conf", NginxConfig(d, httpPort_, httpsPort_, strangerPort_));
    if (Launch(error)) return true;
  }
  return false;
}

// Uses the ports and the configuration file as they stand, which lets both Start and Restart call
// it.
bool Nginx::Launch(std::string* error) {
  const std::string& d = dir_.path();
  if (!process_.Start({"nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"}, d + "/output.txt")) {
    *error = "nginx cannot be started";
    return false;
  }
  // Something answering on the ports may be another process that took one of them after it was
  // found free, while nginx retries its bind: nginx writes its pid file only once it holds them all.
  if (WaitForPort(httpPort_) && WaitForPort(httpsPort_) && WaitForPort(strangerPort_) &&
      WaitForPidFile(d + "/nginx.pid", process_.pid())) {
    return true;
  }
  process_.Kill();
  *error = "nginx did not listen: " + ReadFileBytes(d + "/error.log");
  return false;
}

// The ports do not change, so URLs made earlier stay valid, and neither the served files nor the
// access log are touched.
bool Nginx::Restart(std::string* error) {
  process_.Kill();
  return Launch(error);
}

void Nginx::PutFile(const std::string& relative, const std::string& bytes) const {
  WriteText(dir_.path() + "/www/" + relative, bytes);
}

std::vector<std::string> Nginx::Log() const {
  // nginx writes a request's line once it has sent the answer, which may be just after the client
  // has it: the log is read once it has stood still for a moment.
  const std::string path = dir_.path() + "/access.log";
  std::string text = ReadFileBytes(path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string again = ReadFileBytes(path);
    // Two equal readings 100 ms apart count as settled, so each call takes at least that long. The
    // deadline ends the wait after about 3 seconds if lines keep coming.
    if (again == text || std::chrono::steady_clock::now() > deadline) break;
    text = std::move(again);
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void Nginx::ClearLog() const {
  // Truncated in place: nginx keeps the file open and appends.
  const int fd = open((dir_.path() + "/access.log").c_str(), O_WRONLY | O_TRUNC);
  if (fd >= 0) close(fd);
}

std::string Nginx::HttpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

std::string Nginx::HttpsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
}

bool TinyProxy::Start(const std::string& user, const std::string& password, std::string* error) {
  const std::string& d = dir_.path();
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    std::ostringstream c;
    c << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Warning\nMaxClients 20\n"
      << "Allow 127.0.0.1\nDisableViaHeader Yes\n";
    // Without this line tinyproxy asks nobody for credentials; the password is then unused.
    if (!user.empty()) c << "BasicAuth " << user << " " << password << "\n";
    WriteText(d + "/tinyproxy.conf", c.str());
    // -d keeps tinyproxy in the foreground. If it went into the background, the pid held here
    // would be that of a parent that has already exited, and Kill would miss the proxy.
    if (process_.Start({"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, d + "/output.txt") && WaitForPort(port_)) {
      return true;
    }
    process_.Kill();
  }
  *error = "tinyproxy did not listen: " + ReadFileBytes(d + "/output.txt");
  return false;
}

// A file that cannot be opened gives an empty string and no error. Waiting for the pid file and
// reading the log before the first request both rely on that.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A xorshift generator: the same length and seed give the same bytes on every run, and they do not
// repeat in a short cycle that could hide a misplaced block. A state of 0 would stay 0 for good;
// the + 1 makes seed 0 start from 1.
std::string Pattern(size_t bytes, uint32_t seed) {
  std::string out(bytes, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < bytes; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

}  // namespace webfetchtest
