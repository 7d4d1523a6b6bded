// Internal to the process starter: finding the file a program name stands for.
#pragma once

#include <string>
#include <string_view>

namespace plat::proc {

// The host path of the program a command line names: a path (relative to the current directory)
// is taken as it is, a bare name is searched for (see process.h); ".exe" is added when the name has
// no extension. False with ERROR_FILE_NOT_FOUND when no such file exists.
bool FindProgram(std::wstring_view name, std::string& hostPath);
// The host path of an application name: the path as given, relative to the current directory.
bool MapProgramPath(std::wstring_view path, std::string& hostPath);

}  // namespace plat::proc
