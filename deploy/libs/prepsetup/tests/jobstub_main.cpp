// Stands in for the programs the pre-install library starts (buildfetch.exe, agentremove.exe): it
// records the arguments it was given in "<program name>.args" at the top of the system root, one a
// line, in a file only its owner may read (the removal request's arguments hold a credential). The
// file is written beside and renamed into place, so a reader never sees half of it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* root = std::getenv("AGENT_SYSROOT");
  if (root == nullptr || argc < 1) return 2;
  std::string name = argv[0];
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string text;
  for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
  const std::string path = std::string(root) + "/" + name + ".args";
  const std::string temp = path + "." + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return 3;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return 4;
  }
  return 0;
}
