#include "platform/base/mappedfiles.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/base/hostfs.h"

namespace plat {
namespace {

// A process opens a handful of databases at most; the oldest answer makes room for a new one.
constexpr size_t kMaxAnswers = 8;

struct Answer {
  std::string path;
  std::string root;  // AGENT_SYSROOT's text when the answer was given
  std::string host;
  FileIdentity identity;
};

struct Answers {
  std::mutex mutex;
  std::vector<Answer> list;  // oldest first
};

Answers& TheAnswers() {
  static Answers answers;
  return answers;
}

// The system root's text as the mapping reads it: unset and empty both mean none.
std::string_view RootText() {
  const char* root = std::getenv("AGENT_SYSROOT");
  return root == nullptr ? std::string_view() : std::string_view(root);
}

// "X:\..." or "X:/...": rooted on a drive, so its meaning does not depend on the current folder.
bool IsDrivePath(std::string_view path) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return path.size() >= 3 && letter(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

void Forget(Answers& answers, std::string_view path, std::string_view root) {
  std::erase_if(answers.list, [&](const Answer& a) { return a.path == path && a.root == root; });
}

}  // namespace

bool RecallMappedFile(std::string_view path, std::string& host, struct stat& st) {
  Answers& answers = TheAnswers();
  const std::string_view root = RootText();
  FileIdentity identity;
  {
    std::lock_guard<std::mutex> lock(answers.mutex);
    const auto it = std::find_if(answers.list.begin(), answers.list.end(),
                                 [&](const Answer& a) { return a.path == path && a.root == root; });
    if (it == answers.list.end()) return false;
    host = it->host;
    identity = it->identity;
  }
  // Outside the lock: a stat may wait on a slow disk, and other threads map their own paths.
  if (GetHostFs().Stat(host, &st) == 0 && IdentityOf(st) == identity) return true;
  std::lock_guard<std::mutex> lock(answers.mutex);
  Forget(answers, path, root);
  return false;
}

void RememberMappedFile(std::string_view path, const std::string& host, const struct stat& st) {
  if (!IsDrivePath(path)) return;
  Answers& answers = TheAnswers();
  const std::string_view root = RootText();
  std::lock_guard<std::mutex> lock(answers.mutex);
  Forget(answers, path, root);
  if (answers.list.size() >= kMaxAnswers) answers.list.erase(answers.list.begin());
  answers.list.push_back({std::string(path), std::string(root), host, IdentityOf(st)});
}

}  // namespace plat
