// The product's Palisor feature trusting buildfetch's process around changes to the product
// (palstub.dll of the product folder, loaded for each call), and the settings buildfetch leaves in
// config\ovraadv.ini for the agent: the build download's times and source, the minor-upgrade flag.
#pragma once

#include "platform/wintypes.h"

namespace buildfetch {

// True when the feature now trusts (or no longer trusts) this process. False with error 0 when the
// feature is unsupported or not installed, the system error when palstub.dll or an export is
// missing, the feature's error when it refuses.
bool TrustMe(DWORD* error);
bool UntrustMe(DWORD* error);

// avdlstart, avdlurlsrc (not for source -1) and avdlend (the start for source 0); false only when
// the configuration folder is unknown.
bool SetAVBuildDownloadInfo(const ULONGLONG& start, const LONGLONG& end, const int& source);
bool SetAVBuildDownloadInfoIn(const WCHAR* moduleFolder, const ULONGLONG& start, const LONGLONG& end,
                              const int& source);
bool SetMinorUpgradeInfo(DWORD value);
bool SetMinorUpgradeInfoIn(const WCHAR* moduleFolder, DWORD value);

}  // namespace buildfetch
