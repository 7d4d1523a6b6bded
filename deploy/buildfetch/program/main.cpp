#include <string>
#include <vector>

#include "deploy/buildfetch/program/buildfetch.h"
#include "platform/base/textconv.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) {
    const int chars = MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, nullptr, 0);
    std::wstring wide(chars > 0 ? static_cast<size_t>(chars) : 1u, L'\0');
    if (chars > 0) MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, wide.data(), chars);
    wide.resize(wide.size() - 1);
    args.push_back(wide);
  }
  return buildfetch::BuildfetchMain(args);
}
