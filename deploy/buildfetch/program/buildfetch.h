// buildfetch.exe: one job per start, chosen by the command line; no window.
#pragma once

#include <string>
#include <vector>

namespace buildfetch {

// The program's arguments (argument 0 the program); returns the exit code.
int BuildfetchMain(const std::vector<std::wstring>& args);

}  // namespace buildfetch
