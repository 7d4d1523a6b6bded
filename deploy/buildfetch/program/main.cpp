#include <string>
#include <vector>

#include "deploy/buildfetch/program/buildfetch.h"
#include "platform/base/textconv.h"
#include "platform/process/process.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) {
    const int chars = MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, nullptr, 0);
    std::wstring wide(chars > 0 ? static_cast<size_t>(chars) : 1u, L'\0');
    if (chars > 0) MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, wide.data(), chars);
    wide.resize(wide.size() - 1);
    args.push_back(wide);
  }
  // Through ExitProcess, so that a result beyond the host's 8 bits reaches the starter whole.
  ExitProcess(static_cast<UINT>(buildfetch::BuildfetchMain(args)));
}
