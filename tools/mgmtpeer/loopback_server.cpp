/*
 * Accepts connections on one thread and serves each on a thread of its own, over TLS when an
 * identity is given. Start prepares the sockets and launches AcceptLoop, which starts a worker for
 * each connection; Run does the handshake and hands the connection to the serve callback.
 * ServeHttpRequest is the request loop such a callback can use. The mutex guards the open sockets,
 * the worker list and the stopping flag, through which Stop ends everything in order.
 */
#include "tools/mgmtpeer/loopback_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace mgmtpeer {
namespace {

// The caller owns the returned context. The context takes its own references to certificate and
// key, so the local ones are freed on success and failure alike.
SSL_CTX* NewServerContext(const Identity& identity, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    error = "SSL_CTX_new failed";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  BIO* certBio = BIO_new_mem_buf(identity.certPem.data(), static_cast<int>(identity.certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  // The last check catches a certificate and a key that each load but do not belong together.
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  if (!ok) {
    error = "the server identity does not load";
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

bool LoopbackServer::Start(const std::string& address, uint16_t port, const Identity* tls, Serve serve,
                           std::string& error) {
  if (tls != nullptr) {
    ssl_ = NewServerContext(*tls, error);
    if (ssl_ == nullptr) return false;
  }
  if (!ListenOn(address, port, listenFd_, port_, error)) return false;
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return false;
  }
  serve_ = std::move(serve);
  stopping_ = false;
  // Started last, since the loop reads the listening socket, the wake pipe and the callback
  // without a lock.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void LoopbackServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Shutdown wakes workers blocked on a read but leaves the descriptor open, as closing it is up
    // to the worker's Conn.
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  stopCv_.notify_all();
  if (wakePipe_[1] >= 0) {
    const char byte = 1;
    (void)!write(wakePipe_[1], &byte, 1);
  }
  // Joined before the worker list is taken, so that no worker can be added afterwards.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moved out so that the joins run without the lock: each worker needs it at the end of Run and
    // would otherwise deadlock with this thread.
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  for (int* fd : {&listenFd_, &wakePipe_[0], &wakePipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (ssl_ != nullptr) SSL_CTX_free(ssl_);
  ssl_ = nullptr;
}

bool LoopbackServer::SleepUnlessStopped(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True when the stop cut the wait short, false when the full time passed. The mutex is released
  // while waiting.
  return stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void LoopbackServer::ReapFinished() {
  std::list<std::unique_ptr<Worker>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->finished) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock; these threads have already left Run, so the wait is short.
  for (auto& w : finished) w->thread.join();
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    // The one-second timeout lets finished workers be reaped even when no client connects. An
    // interrupted poll leaves revents at 0 and falls through to the next round.
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    ReapFinished();
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A connection that sends nothing for this long is closed, so that no thread waits forever.
    timeval idle{idleMs_ / 1000, (idleMs_ % 1000) * 1000};
    // Set before the handshake, so it bounds a silent TLS client too. An idleMs_ of 2500 gives 2 s
    // and 500000 µs.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    // Answers go out at once: a short write held back for the client's delayed acknowledgement
    // (the second TLS session ticket, a small answer) costs each exchange 40 ms.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mutex_);
    // Stop may have gone through openFds_ already, and a socket added now would miss its shutdown.
    if (stopping_) {
      close(fd);
      return;
    }
    openFds_.insert(fd);
    ++accepted_;
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    workers_.push_back(std::move(worker));
    // The lock is still held here. Run needs it before returning, so the worker cannot be marked
    // finished before its thread is stored.
    w->thread = std::thread([this, fd, w] {
      Run(fd);
      w->finished = true;
    });
  }
}

void LoopbackServer::Run(int fd) {
  // A client that hangs up while the answer goes out must not end the process that hosts the peer:
  // TLS writes go through write(), which raises SIGPIPE on the writing thread. Blocked, it is an
  // error result instead.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  SSL* ssl = nullptr;
  bool up = true;
  if (ssl_ != nullptr) {
    ssl = SSL_new(ssl_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) up = false;  // a client that refused our certificate, say
  }
  {
    // After a failed handshake Conn gets no session, as SSL_shutdown must not follow such a
    // failure; the session is freed here and Conn only closes the socket.
    Conn conn(fd, up ? ssl : nullptr);
    if (!up) SSL_free(ssl);
    if (up) serve_(conn);
    // The socket leaves the open set before Conn closes it, so Stop never touches a reused number.
    std::lock_guard<std::mutex> lock(mutex_);
    openFds_.erase(fd);
  }
  ERR_clear_error();
}

void ServeHttpRequest(LoopbackServer& server, Conn& conn, const RouteFn& route, const DoneFn& done) {
  // Kept across requests, because a read may already hold the start of the next one.
  std::string pending;
  HttpRequest request;
  while (ReadRequest(conn, pending, request)) {
    const auto start = std::chrono::steady_clock::now();
    long long token = -1;
    HttpReply reply = route(request, token);
    // A stop during the delay drops the connection unanswered.
    if (reply.delayMs > 0 && server.SleepUnlessStopped(reply.delayMs)) reply.fault = Fault::kDrop;
    const bool keepOpen =
        request.version == "HTTP/1.1" && strcasecmp(request.Header("Connection").c_str(), "close") != 0;
    const bool whole = WriteReply(conn, reply, keepOpen);
    // Runs even when the answer did not go out whole, and before ReadRequest resets the request.
    if (reply.afterSent) reply.afterSent();
    // The time includes the delay, the write and the work after sending.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    if (done) done(token, micros);
    if (!whole || !keepOpen || reply.fault != Fault::kNone) return;
  }
}

}  // namespace mgmtpeer
