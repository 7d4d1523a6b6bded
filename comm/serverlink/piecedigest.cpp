#include "comm/serverlink/piecedigest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace {

// Pieces are gathered into blocks of this size before they cross threads, so that the hand-over
// costs little next to the digest of a block.
constexpr size_t kBlock = 256 * 1024;

}  // namespace

std::string Md5Hex(const unsigned char digest[16]) {
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 32);
}

PieceDigest::PieceDigest() {
  md5_.Md5Init(&context_);
  try {
    worker_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No helper thread: every block is digested on the caller's thread instead.
  }
}

PieceDigest::~PieceDigest() { Stop(); }

void PieceDigest::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void PieceDigest::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || queued_ > 0; });
    if (queued_ == 0) return;  // closing, and everything handed over is digested
    std::vector<char> block = std::move(queue_[queueHead_]);
    queueHead_ = (queueHead_ + 1) % kMostQueued;
    --queued_;
    lock.unlock();
    room_.notify_one();
    Digest(block);
    lock.lock();
    spare_.push_back(std::move(block));
  }
}

void PieceDigest::Digest(std::vector<char>& block) {
  md5_.Md5Update(&context_, reinterpret_cast<const unsigned char*>(block.data()), static_cast<unsigned>(block.size()));
  block.clear();  // keeps its room for the next block
}

void PieceDigest::HandOver() {
  gathering_.resize(gathered_);
  gathered_ = 0;
  if (!worker_.joinable()) {
    Digest(gathering_);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return queued_ < kMostQueued; });
    queue_[(queueHead_ + queued_) % kMostQueued] = std::move(gathering_);
    ++queued_;
    gathering_ = std::vector<char>();
    if (!spare_.empty()) {
      gathering_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  wake_.notify_one();
}

void PieceDigest::Add(const char* bytes, size_t size) {
  while (size > 0) {
    // A block is sized once and filled by copying, not grown by inserting: growing code would
    // leave the library among its exports.
    if (gathered_ == 0) gathering_.resize(kBlock);
    const size_t n = std::min(size, kBlock - gathered_);
    std::memcpy(gathering_.data() + gathered_, bytes, n);
    gathered_ += n;
    bytes += n;
    size -= n;
    if (gathered_ == kBlock) HandOver();
  }
}

std::string PieceDigest::FinishHex() {
  if (gathered_ > 0) HandOver();
  Stop();
  md5_.Md5Final(&context_);
  return Md5Hex(context_.digest);
}
