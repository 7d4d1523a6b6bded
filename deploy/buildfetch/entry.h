// buildfetch's entry: the three command-line forms, the choice of the job, the result files the
// agent reads (buildfetch.ini, SPResult.ini, UPResult.ini), the status events it waits on and the
// pending-action record kept when its status event is missing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace buildfetch {

inline constexpr size_t kMaxUrlChars = 512;
// The product addresses split from a combined service-pack command line are kept at this length.
inline constexpr size_t kMaxCombinedUrlChars = 2084;
inline constexpr const WCHAR* kUrlSeparator = L"[#^#]";

inline constexpr DWORD kPendingAvInstStatusBlob = 47;
inline constexpr DWORD kNotifyRetryMs = 5000;

inline constexpr const WCHAR* kInstallStatusEvent = L"Global\\VZAV_Installation_Status";
inline constexpr const WCHAR* kSpStatusEvent = L"Global\\VZ_Sp_Upgrd_Status";
inline constexpr const WCHAR* kUpStatusEvent = L"Global\\VZ_Up_Upgrd_Status";

inline constexpr DWORD kErrAlreadyRunning = 501;

enum class PackageMode : int {
  kNone = 0,
  kServicePack = 1,
  kSpecialPatch = 2,
  kAgentUpgrade = 3,
  kCommClientUpgrade = 4
};

// The outcome of reading the argument vector (argument 0 is the program).
struct CommandLine {
  bool valid = false;
  bool storedData = false;  // the single argument "1": install the build kept in the agent folder
  PackageMode mode = PackageMode::kNone;
  std::wstring url1;
  std::wstring url2;
};

CommandLine ParseCommandLine(const std::vector<std::wstring>& args);

// Mode 1's combined form: when both addresses hold the separator, the service pack's addresses are
// the parts before it and the product build's the parts after it (cut to 2084 characters). Answers
// false and leaves everything as it was when only one or neither holds it.
bool SplitCombinedUrls(std::wstring* url1, std::wstring* url2, std::wstring* productUrl1, std::wstring* productUrl2);

// The jobs the entry runs; each answers success and reports its result number.
struct Jobs {
  std::function<bool(const std::wstring& url1, const std::wstring& url2, bool storedData, DWORD* error)> installProduct;
  std::function<bool(const std::wstring& url1, const std::wstring& url2, PackageMode mode, DWORD* error)>
      installPackage;
};

// The whole entry after the log is set up, with the program folder (trailing backslash) given.
// Returns the process exit code: 1 when the job succeeded, else 0.
int RunEntry(const WCHAR* programFolder, const std::vector<std::wstring>& args, const Jobs& jobs);

// buildfetch.ini beside the program: [section] key = number ("%d").
void WriteErrorNoIn(const WCHAR* programFolder, const WCHAR* section, const WCHAR* key, int number);
void WriteErrorNo(const WCHAR* section, const WCHAR* key, int number);
void DeleteErrorINIFileIn(const WCHAR* programFolder);
void DeleteErrorINIFile();

// Writes value under [UPGRD_RESULT_INFO] key of the named result file beside the program, then
// sets the event. False when an argument is missing or the write fails; a missing event is logged
// and the result stays true.
bool WriteInstallResultInIniIn(const WCHAR* programFolder, const WCHAR* value, const WCHAR* key, const WCHAR* fileName,
                               const WCHAR* eventName);

// Stores the record in the client database of the agent folder (config\clntinfo.db).
bool SetPendingActionIn(const WCHAR* programFolder, DWORD id, const BYTE* data, DWORD size);

// Sets the agent's installation status event, once more after 5 s when it does not exist yet.
// False when it could not be set.
bool SignalInstallationStatus();

}  // namespace buildfetch
