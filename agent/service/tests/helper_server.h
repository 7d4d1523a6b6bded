// The update helper's side of the pipe for the tests: takes each request whole (header and body),
// keeps its bytes, and answers with a 4-byte value, or says nothing when `silent`.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/service/helperpipe.h"
#include "platform/service/svcstate.h"

namespace svctest {

class HelperServer {
 public:
  explicit HelperServer(bool silent = false) : silent_(silent) {
    path_ = plat::svc::PipeHostPath(UPDATE_HELPER_PIPE_NAME);
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path_.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HelperServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  HelperServer(const HelperServer&) = delete;
  HelperServer& operator=(const HelperServer&) = delete;

  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The action of each request, unscrambled (its byte at body offset 520).
  std::vector<int> Actions() {
    std::vector<int> actions;
    for (const std::string& r : Requests()) {
      if (r.size() != UPDATE_HELPER_HEADER_SIZE + UPDATE_HELPER_BODY_SIZE) continue;
      const unsigned char key = static_cast<unsigned char>(r[8]);
      const unsigned char b = static_cast<unsigned char>(r[UPDATE_HELPER_HEADER_SIZE + 520]) ^ key;
      actions.push_back(((b << 4) | (b >> 4)) & 0xFF);
    }
    return actions;
  }

 private:
  void Serve() {
    for (;;) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[1024];
      while (request.size() < UPDATE_HELPER_HEADER_SIZE + UPDATE_HELPER_BODY_SIZE) {
        const ssize_t got = read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      if (!silent_) {
        const unsigned char reply[4] = {0x2A, 0, 0, 0};
        write(client, reply, sizeof reply);
      }
      char ignored;
      read(client, &ignored, 1);  // until the caller closes its end
      close(client);
    }
  }

  bool silent_;
  std::string path_;
  int fd_ = -1;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace svctest
