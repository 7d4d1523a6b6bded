// Real servers for the download tests, each started by the test on free loopback ports with a
// configuration of its own in a temporary folder (removed when it stops), never as the system's
// service: nginx for HTTP and HTTPS with real byte ranges and a log of every request's Range and
// Authorization, and tinyproxy as a plain-HTTP proxy with Basic credentials.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace webfetchtest {

// A folder below TMPDIR, removed with everything in it when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A program of the host started in the background; killed (SIGKILL) and reaped when stopped.
class Background {
 public:
  ~Background() { Kill(); }
  bool Start(const std::vector<std::string>& argv, const std::string& output);
  void Kill();
  bool Running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

uint16_t FreeLoopbackPort();
// Waits until something accepts connections on the port (up to 10 s).
bool WaitForPort(uint16_t port);

// nginx with three listeners: plain HTTP, HTTPS with a certificate of the test CA (caFile()), and
// HTTPS with a stranger's certificate. Locations below www/:
//   /files/       plain files with byte ranges
//   /auth/        Basic credentials ("webuser", "webpass")
//   /noranges/    ranges off (max_ranges 0): no Accept-Ranges, whole bodies
//   /ignoranges/  announces ranges but sends whole bodies
//   /nolength/    bodies without Content-Length (sub_filter)
//   /slow/        256 KB/s
//   /fast/        the files of /slow/ at full speed
//   /status/404, /status/500, /status/503
class Nginx {
 public:
  ~Nginx();
  bool Start(std::string* error);
  // Cuts every connection at once (the process is killed), as a crashed server or a cable pull.
  void Kill() { process_.Kill(); }
  bool Restart(std::string* error);
  void PutFile(const std::string& relative, const std::string& bytes) const;
  // The host path of a served file.
  std::string FilePath(const std::string& relative) const { return dir_.path() + "/www/" + relative; }
  uint16_t httpPort() const { return httpPort_; }
  uint16_t httpsPort() const { return httpsPort_; }
  uint16_t strangerPort() const { return strangerPort_; }
  const std::string& caFile() const { return caFile_; }
  // One line a request: "<method> <uri> conn=<n> tls=<r|.> range=[...] auth=[...] status=<n> sent=<bytes>",
  // conn the connection's serial number, tls "r" when its TLS session was resumed ("." when not, "-" over
  // HTTP).
  std::vector<std::string> Log() const;
  void ClearLog() const;
  std::string HttpUrl(const std::string& path) const;
  std::string HttpsUrl(const std::string& path) const;

 private:
  bool Launch(std::string* error);

  TempFolder dir_;
  Background process_;
  uint16_t httpPort_ = 0, httpsPort_ = 0, strangerPort_ = 0;
  std::string caFile_;
};

// tinyproxy on a free port, asking for Basic credentials when a user is given (a missing pair gets
// 407, a wrong one 401).
class TinyProxy {
 public:
  bool Start(const std::string& user, const std::string& password, std::string* error);
  void Kill() { process_.Kill(); }
  uint16_t port() const { return port_; }

 private:
  TempFolder dir_;
  Background process_;
  uint16_t port_ = 0;
};

std::string ReadFileBytes(const std::string& path);
// `bytes` of a fixed pseudo-random pattern (the same for the same seed).
std::string Pattern(size_t bytes, uint32_t seed = 1);

}  // namespace webfetchtest
