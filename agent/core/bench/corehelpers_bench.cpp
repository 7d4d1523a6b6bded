// Throughput of the helper families next to the references they must keep up with: OpenSSL's MD5
// and Blowfish-ECB, md5sum for a whole file, and zlib's CRC-32.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent/core/blowfish.h"
#include "agent/core/crc32.h"
#include "agent/core/md5.h"
#include "platform/testing/testkit.h"

namespace {

constexpr size_t k64MiB = 64u << 20;
constexpr size_t k1MiB = 1u << 20;

// Filled with random bytes on the first call and then shared, so the benchmarks that compare two
// implementations give both the same input.
const std::vector<unsigned char>& Data() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(k64MiB);
    RAND_bytes(d.data(), static_cast<int>(d.size()));
    return d;
  }();
  return data;
}

void Md5Own(benchmark::State& state) {
  CMd5 md5;
  unsigned char digest[16];
  for (auto _ : state) {
    md5.GetBufferMd5(Data().data(), static_cast<unsigned>(k64MiB), digest);
    // Makes the digest count as used, so the compiler cannot drop the hashing as dead work.
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64MiB));
}
BENCHMARK(Md5Own)->Unit(benchmark::kMillisecond);

// The one-shot call sets up and frees its digest context each time, which hardly counts against 64
// MiB of hashing.
void Md5OpenSsl(benchmark::State& state) {
  unsigned char digest[16];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(Data().data(), k64MiB, digest, &n, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64MiB));
}
BENCHMARK(Md5OpenSsl)->Unit(benchmark::kMillisecond);

// A 512 MiB file in a system root, read warm from the page cache by both.
struct BigFile {
  // Writes the 64 MiB block eight times; the repetition does not matter, since the cost of MD5
  // does not depend on the content. The stream closes when the constructor ends, so the file is
  // complete before anyone reads it.
  BigFile() {
    std::ofstream out(root.Host("c/big.bin"), std::ios::binary);
    for (int i = 0; i < 8; ++i) out.write(reinterpret_cast<const char*>(Data().data()), k64MiB);
  }
  plat::testing::TempSysroot root;
  static constexpr size_t kBytes = 8 * k64MiB;
};

// Built on the first call and shared by the three file benchmarks, so the 512 MiB are written
// once.
BigFile& File() {
  static BigFile* file = new BigFile;
  return *file;
}

void FileDigest(benchmark::State& state) {
  // Creates the file before the timed loop, so that writing it is not measured.
  File();
  unsigned char digest[16];
  for (auto _ : state) {
    if (!ComputeFileMd5W(L"C:\\big.bin", digest)) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BigFile::kBytes));
}
BENCHMARK(FileDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

void FileDigestOwnCode(benchmark::State& state) {
  File();
  CMd5 md5;
  unsigned char digest[16];
  for (auto _ : state) {
    if (!md5.GetFileMd5W(L"C:\\big.bin", digest)) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BigFile::kBytes));
}
BENCHMARK(FileDigestOwnCode)->Unit(benchmark::kMillisecond)->UseRealTime();

// Gives md5sum the host path of the same file that the other two open as C:\big.bin. The time
// includes starting a shell and the program, which is small next to reading 512 MiB.
void FileDigestMd5sum(benchmark::State& state) {
  const std::string command = "md5sum '" + File().root.Host("c/big.bin") + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("md5sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BigFile::kBytes));
}
// Wall time is needed here: the work happens in a child process, whose CPU time is not part of
// this process's own.
BENCHMARK(FileDigestMd5sum)->Unit(benchmark::kMillisecond)->UseRealTime();

void BlowfishOwn(benchmark::State& state) {
  BlowfishContext ctx{};
  BlowfishSetKey(&ctx, reinterpret_cast<const unsigned char*>("benchmark key"), 13);
  // A copy, because enciphering happens in place and Data() is shared. Each pass enciphers the
  // result of the one before, which costs the same as fresh text. 1 MiB is a multiple of 8, as
  // BlowfishEncryptInPlace requires.
  std::vector<unsigned char> buffer(Data().begin(), Data().begin() + k1MiB);
  for (auto _ : state) {
    BlowfishEncryptInPlace(&ctx, buffer.data(), static_cast<unsigned>(buffer.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k1MiB));
}
BENCHMARK(BlowfishOwn);

void BlowfishOpenSsl(benchmark::State& state) {
  // OpenSSL 3 keeps Blowfish in the legacy provider. Loading a provider explicitly stops the
  // default one from being loaded by itself, so it is named as well.
  OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (cipher == nullptr || ctx == nullptr) {
    state.SkipWithError("no BF-ECB");
    return;
  }
  // The order matters: the first call only selects the cipher, then the key length is set, and
  // only then is the key given. Without the middle step OpenSSL would take its default of 16 bytes
  // from a 13-character key.
  EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, 13);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>("benchmark key"), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // The output has one spare block, since EVP_EncryptUpdate may in general write up to a block
  // less one byte beyond its input length.
  std::vector<unsigned char> buffer(Data().begin(), Data().begin() + k1MiB), out(k1MiB + 8);
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, out.data(), &n, buffer.data(), static_cast<int>(buffer.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k1MiB));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}
BENCHMARK(BlowfishOpenSsl);

// The sum and zlib's crc32 over the same 64 MiB, in turns within one run so that the machine's
// load falls on both; the ratio is ours over zlib's rate (at least 0.8 is the aim).
void Crc32VsZlib(benchmark::State& state) {
  uint32_t table[256];
  InitCrc32Table(table);
  double own = 0, anchor = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // UpdateCrc32 leaves the starting value and the final inversion to its caller, while zlib's
    // crc32 does both itself; hence the all-ones start here and the `~crc` in the comparison.
    uint32_t crc = 0xFFFFFFFF;
    UpdateCrc32(table, Data().data(), static_cast<uint32_t>(k64MiB), &crc);
    auto t1 = std::chrono::steady_clock::now();
    const uLong z = crc32(0L, Data().data(), static_cast<uInt>(k64MiB));
    auto t2 = std::chrono::steady_clock::now();
    if (~crc != z) state.SkipWithError("the sums differ");
    own += std::chrono::duration<double>(t1 - t0).count();
    anchor += std::chrono::duration<double>(t2 - t1).count();
  }
  const double bytes = static_cast<double>(state.iterations()) * k64MiB;
  state.counters["own_MBps"] = bytes / own / 1e6;
  state.counters["zlib_MBps"] = bytes / anchor / 1e6;
  // Both sums cover the same bytes, so the ratio of the rates is the inverse ratio of the times:
  // 10 s for ours against 9 s for zlib gives 0.9.
  state.counters["ratio"] = anchor / own;
}
BENCHMARK(Crc32VsZlib)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
