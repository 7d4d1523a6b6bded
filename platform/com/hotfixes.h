// ROOT\CIMV2's Win32_QuickFixEngineering: the updates installed on the machine, one instance an
// update, from the machine's hotfix list in the registry store (a subkey of kHotfixKey named by the
// update's id, with the optional texts "Description", "InstalledBy" and "InstalledOn"), which
// tools/sysroot writes from a machine profile. No list: no instances.
#pragma once

namespace plat::wmi {

inline constexpr const wchar_t* kHotfixKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix";

}  // namespace plat::wmi
