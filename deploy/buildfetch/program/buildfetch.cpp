/*
 * Prepares one run: it finds the program folder, starts the log there, and passes RunEntry the
 * arguments with two install jobs bound to that folder.
 */
#include "deploy/buildfetch/program/buildfetch.h"

#include <string>

#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/entry.h"
#include "deploy/buildfetch/errorlog.h"
#include "deploy/buildfetch/norvale.h"
#include "deploy/buildfetch/ovrasp.h"

namespace buildfetch {

int BuildfetchMain(const std::vector<std::wstring>& args) {
  WCHAR found[MAX_PATH] = {};
  // The fallback keeps the folder non-empty, which back() below needs.
  std::wstring folder = GetModulePath(found, MAX_PATH) ? std::wstring(found) : std::wstring(L"c:\\");
  if (folder.back() != L'\\') folder += L'\\';
  InitLog(folder.c_str());
  // The jobs hold `folder` by reference, so it must outlive RunEntry.
  Jobs jobs;
  jobs.installProduct = [&folder](const std::wstring& url1, const std::wstring& url2, bool storedData, DWORD* error) {
    return NorvaleInstallerIn(folder.c_str(), url1.c_str(), url2.c_str(), storedData, error);
  };
  jobs.installPackage = [&folder](const std::wstring& url1, const std::wstring& url2, PackageMode mode, DWORD* error) {
    return InstallOVRASPIn(folder.c_str(), url1.c_str(), url2.c_str(), mode, error);
  };
  return RunEntry(folder.c_str(), args, jobs);
}

}  // namespace buildfetch
