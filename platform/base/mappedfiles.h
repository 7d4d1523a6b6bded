// The answers the path mapping gave for existing files, remembered per process, so that a path
// opened again and again (the client database's, at every open) costs one stat in place of its
// normalisation, its text conversions and a look at each folder.
//
// An answer is remembered only where it depends on nothing but the path's text and the system
// root: a drive path ("C:\...", never one relative to the current folder) whose every component
// exists as spelled, so that the mapping, which prefers the exact spelling at each step, gives that
// spelling and no other. It is handed out again only while the system root is the same text and one
// stat of the host path shows the same file (device and inode): once the file is removed, replaced
// or renamed, or a folder on the way is, the caller maps the path in full again. While the host
// path leads to a file, no other spelling can win over it, so the stat is the whole check.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace plat {

// Which file a host path leads to.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity IdentityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The remembered host path of `path` (the Windows path's text as the caller gave it) and the file's
// status `st`, from a stat taken now; false when nothing is remembered for it under the current
// system root, or the host path no longer leads to the file it did (the answer is then forgotten).
bool RecallMappedFile(std::string_view path, std::string& host, struct stat& st);

// Remembers that `path` maps to `host`, an existing file whose every component is spelled as the
// path spells it, `st` its status. A path whose meaning depends on more than its text (a relative
// one) is not remembered.
void RememberMappedFile(std::string_view path, const std::string& host, const struct stat& st);

}  // namespace plat
