/*
 * Both entry points save the last error, append the text to the log file through AppendLine and
 * put the error back, as the path lookup and the file calls may change it.
 */
#include "platform/base/debugout.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"

namespace {

void AppendLine(std::string line) {
  const std::optional<std::string> root = plat::SysrootDir();
  if (!root) return;
  // The line end joins the buffer before the write, so both go out together; an empty text gives a
  // blank line.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const int fd = open((*root + "/" + kDebugOutputFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write: an append of a line this short is not split among other writers' lines.
  const ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

}  // namespace

extern "C" void OutputDebugStringW(LPCWSTR text) {
  const DWORD saved = GetLastError();
  if (text != nullptr) AppendLine(plat::WideToUtf8Lossy(text));
  SetLastError(saved);
}

extern "C" void OutputDebugStringA(LPCSTR text) {
  const DWORD saved = GetLastError();
  if (text != nullptr) AppendLine(text);
  SetLastError(saved);
}
