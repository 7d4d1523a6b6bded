// A machine for the installation helpers' tests: the stand-in programs placed under the names the
// helpers start, what they are told and what they recorded, the build fetcher's log as text, and
// App Paths entries in either registry view.
#pragma once

#include <string>
#include <vector>

#include "deploy/buildfetch/tests/fixture.h"
#include "platform/wintypes.h"

namespace buildfetch::testing {

class InstallTest : public MachineTest {
 protected:
  InstallTest();
  ~InstallTest() override;

  // Places the stand-in program (or another program of the build) at a Windows path of drive C
  // ("C:\Old\agentremove.exe").
  void PlaceProgram(const std::wstring& path, const char* program = PROGSTANDIN) const;
  // What the program of that file name is told (lines "key=value").
  void Tell(const std::string& fileName, const std::string& lines) const;
  // The starts recorded so far, each as its fields: file name, "<user>:<elevated>", arguments.
  std::vector<std::vector<std::string>> Starts() const;
  // The controls the stand-in services received, as "<file name>\t<control>" lines.
  std::string Controls() const;

  // The build fetcher's log so far (every level enabled by the fixture).
  std::wstring Log() const;

  // An App Paths entry of HKLM with its "Path" value, in the 32-bit or the 64-bit view; and the
  // removal of every entry of both views.
  static void AddAppPath(bool view32, const std::wstring& name, const std::wstring& path);
  static void ClearAppPaths();
  // A text or number value of HKLM, its key created when missing.
  static void SetText(const std::wstring& key, const wchar_t* name, const std::wstring& text);
  static void SetDword(const std::wstring& key, const wchar_t* name, DWORD value);
  // The file moves scheduled for the next restart (PendingFileRenameOperations), text by text.
  static std::vector<std::wstring> Pending();

  // The host path of a Windows path of drive C.
  std::string HostOf(const std::wstring& path) const;
};

std::string Narrow(const std::wstring& text);

}  // namespace buildfetch::testing
