// Where tables live: the process's own table in private memory, and one file per system root,
// "<root>/.kernel/objects", mapped shared by every process of that machine. The file is made
// readable and writable by its owner only: an access right given to "everyone" by the system's
// code becomes access for the account that owns the system root (and root).
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/paths.h"
#include "platform/kernel/object_table.h"

namespace plat::kern {
namespace {

constexpr uint32_t kMagic = 0x4A424F4B;  // "KOBJ"
constexpr uint32_t kVersion = 2;

struct Caps {
  uint32_t objects, names, threads, values;
};
// A machine's named objects are few (the agent's events and mutexes); a process may create many
// unnamed ones, which cost only the pages they touch. Thread records serve the threads that own or
// wait for a named mutex, of every process of the machine.
constexpr Caps kSharedCaps{4096, 4096, 16384, 256};
constexpr Caps kPrivateCaps{1u << 18, 4096, 4096, 256};

size_t Align(size_t v) { return (v + 63) & ~size_t{63}; }

struct Layout {
  size_t objects, names, buckets, processes, threads, values, bytes;
};

Layout MakeLayout(uint32_t objects, uint32_t names, uint32_t threads, uint32_t values) {
  Layout l;
  l.objects = Align(sizeof(Header));
  l.names = Align(l.objects + objects * sizeof(ObjectSlot));
  l.buckets = Align(l.names + names * sizeof(NameSlot));
  l.processes = Align(l.buckets + kNameBuckets * sizeof(uint32_t));
  l.threads = Align(l.processes + kMaxProcesses * sizeof(ProcessRecord));
  l.values = Align(l.threads + threads * sizeof(ThreadRecord));
  l.bytes = Align(l.values + values * sizeof(ValueSlot));
  return l;
}

size_t LayoutBytes(const Caps& c) { return MakeLayout(c.objects, c.names, c.threads, c.values).bytes; }

// Fills the header of zeroed memory and empties the name index; free slots of every kind are
// all-zero (or beyond the high-water marks), so nothing else needs writing.
void InitHeader(void* base, const Caps& c, bool shared) {
  auto* h = static_cast<Header*>(base);
  const Layout l = MakeLayout(c.objects, c.names, c.threads, c.values);
  auto* buckets = reinterpret_cast<uint32_t*>(static_cast<char*>(base) + l.buckets);
  std::fill(buckets, buckets + kNameBuckets, kNone);
  h->version = kVersion;
  h->bytes = LayoutBytes(c);
  h->objectCap = c.objects;
  h->nameCap = c.names;
  h->threadCap = c.threads;
  h->valueCap = c.values;
  h->objectFree = kNone;
  h->nameFree = kNone;
  h->nextUid = 1;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&h->lock, &attr);
  pthread_mutexattr_destroy(&attr);
  __atomic_store_n(&h->magic, kMagic, __ATOMIC_RELEASE);
}

bool HeaderValid(const void* base, size_t bytes) {
  const auto* h = static_cast<const Header*>(base);
  return h->magic == kMagic && h->version == kVersion && h->bytes == bytes && h->objectCap == kSharedCaps.objects &&
         h->nameCap == kSharedCaps.names && h->threadCap == kSharedCaps.threads && h->valueCap == kSharedCaps.values;
}

struct Mapped {
  dev_t dev;
  ino_t ino;
  Table* table;
};

std::mutex g_mapMutex;
std::map<std::string, Mapped>* g_mapped = new std::map<std::string, Mapped>;  // never destroyed

Table* MapFile(const std::string& path) {
  const size_t bytes = LayoutBytes(kSharedCaps);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // The first process to come sizes and initialises the file; the others wait on the file lock.
  flock(fd, LOCK_EX);
  struct stat st;
  void* base = MAP_FAILED;
  if (fstat(fd, &st) == 0) {
    bool fresh = static_cast<size_t>(st.st_size) != bytes;
    if (!fresh) {
      base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      // A file of another layout is left over from an older build: start it again.
      if (base != MAP_FAILED && !HeaderValid(base, bytes)) {
        munmap(base, bytes);
        base = MAP_FAILED;
        fresh = true;
      }
    }
    if (fresh && ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
      base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (base != MAP_FAILED) InitHeader(base, kSharedCaps, true);
    }
  }
  flock(fd, LOCK_UN);
  close(fd);
  if (base == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  (*g_mapped)[path] = Mapped{st.st_dev, st.st_ino, new Table(base, true)};
  return (*g_mapped)[path].table;
}

Table* SysrootTable(const std::string& root) {
  const std::string dir = root + "/.kernel";
  const std::string path = dir + "/objects";
  std::lock_guard<std::mutex> lock(g_mapMutex);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    auto it = g_mapped->find(path);
    // The same path may name a new machine (a test's root made again): compare the file itself.
    if (it != g_mapped->end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino) {
      return it->second.table;
    }
  } else if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  // Tables are never unmapped: handles and cached shared values keep pointing into them.
  return MapFile(path);
}

}  // namespace

Table::Table(void* base, bool shared) : shared_(shared) {
  header_ = static_cast<Header*>(base);
  const Layout l = MakeLayout(header_->objectCap, header_->nameCap, header_->threadCap, header_->valueCap);
  char* b = static_cast<char*>(base);
  objects_ = reinterpret_cast<ObjectSlot*>(b + l.objects);
  names_ = reinterpret_cast<NameSlot*>(b + l.names);
  buckets_ = reinterpret_cast<uint32_t*>(b + l.buckets);
  processes_ = reinterpret_cast<ProcessRecord*>(b + l.processes);
  threads_ = reinterpret_cast<ThreadRecord*>(b + l.threads);
  values_ = reinterpret_cast<ValueSlot*>(b + l.values);
}

Table& Table::Private() {
  static Table* table = [] {
    const size_t bytes = LayoutBytes(kPrivateCaps);
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) abort();  // the process cannot run without it
    InitHeader(base, kPrivateCaps, false);
    return new Table(base, false);
  }();
  return *table;
}

Table* Table::Current() {
  const auto root = SysrootDir();
  if (!root) return &Private();
  return SysrootTable(*root);
}

}  // namespace plat::kern
