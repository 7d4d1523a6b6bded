// The edition texts that follow the system's name, by edition number.
#define INV_SOURCE "sysinfo.cpp"

#include "inventory/oseditions.h"

namespace inventory {
namespace {

// Turns an edition number and an OS version into a fixed text. EditionText settles numbers 9 and
// 50 first, because their wording depends on the version, and looks the others up in kEditions by
// linear search. The results point to string literals, so they stay valid for as long as the
// module is loaded and must not be freed.
struct Edition {
  DWORD productType;
  const wchar_t* text;
};

// Each number occurs once, and the search does not rely on the ascending order. Numbers 9 and 50
// are absent because EditionText answers them before it gets here. Texts do repeat, for instance
// for 4 and 10 or for 54 and 55, so a text cannot be turned back into its number.
constexpr Edition kEditions[] = {
    {1, L"Ultimate Edition"},
    {2, L"Home Basic Edition"},
    {3, L"Home Premium Edition"},
    {4, L"Enterprise Edition"},
    {5, L"Home Basic N Edition"},
    {6, L"Business Edition"},
    {7, L"Standard Edition"},
    {8, L"Datacenter Edition"},
    {10, L"Enterprise Edition"},
    {11, L"Starter Edition"},
    {12, L"Datacenter Edition (core installation)"},
    {13, L"Standard Edition (core installation)"},
    {14, L"Enterprise Edition (core installation)"},
    {15, L"Enterprise Edition for Itanium-based Systems"},
    {16, L"Business N Edition"},
    {17, L"Web Server Edition"},
    {18, L"Cluster Server Edition"},
    {19, L"Windows Storage Server 2008 R2 Essentials"},
    {20, L"Storage Server Express Edition"},
    {21, L"Storage Server Standard Edition"},
    {22, L"Storage Server Workgroup Edition"},
    {23, L"Storage Server Enterprise Edition"},
    {24, L"Windows Server 2008 for Windows Essential Server Solutions Edition"},
    {25, L"Small Business Server Premium Edition"},
    {26, L"Home Premium N Edition"},
    {27, L"Enterprise N Edition"},
    {28, L"Ultimate N Edition"},
    {29, L"Web Server Edition (core installation)"},
    {30, L"Windows Essential Business Server Management Server Edition"},
    {31, L"Windows Essential Business Server Security Server Edition"},
    {32, L"Windows Essential Business Server Messaging Server Edition"},
    {33, L"Server Foundation Edition"},
    {34, L"Windows Home Server 2011"},
    {35, L"Windows Server 2008 without Hyper-V for Windows Essential Server Solutions Edition"},
    {36, L"Server Standard Edition without Hyper-V (full installation)"},
    {37, L"Server Datacenter Edition without Hyper-V (full installation)"},
    {38, L"Server Enterprise Edition without Hyper-V (full installation)"},
    {39, L"Server Datacenter Edition without Hyper-V (core installation)"},
    {40, L"Server Standard without Hyper-V (core installation)"},
    {41, L"Server Enterprise Edition without Hyper-V (core installation)"},
    {42, L"Microsoft Hyper-V Server Edition"},
    {43, L"Storage Server Express (core installation)"},
    {44, L"Storage Server Standard (core installation)"},
    {45, L"Storage Server Workgroup (core installation)"},
    {46, L"Storage Server Enterprise (core installation)"},
    {47, L"Starter N Edition"},
    {48, L"Professional Edition"},
    {49, L"Professional N Edition"},
    {51, L"Server For SB Solutions"},
    {52, L"Server Solutions Premium"},
    {53, L"Server Solutions Premium (core installation)"},
    {54, L"Server For SB Solutions EM"},
    {55, L"Server For SB Solutions EM"},
    {56, L"Windows MultiPoint Server"},
    {59, L"Windows Essential Server Solution Management"},
    {60, L"Windows Essential Server Solution Additional"},
    {61, L"Windows Essential Server Solution Management SVC"},
    {62, L"Windows Essential Server Solution Additional SVC"},
    {63, L"Small Business Server Premium (core installation)"},
    {64, L"Server Hyper Core V"},
    {66, L"Starter E Edition"},
    {67, L"Home Basic E Edition"},
    {68, L"Home Premium E Edition"},
    {69, L"Professional E Edition"},
    {70, L"Enterprise E Edition"},
    {71, L"Ultimate E Edition"},
    {72, L"Server Enterprise (evaluation installation)"},
    {76, L"Windows MultiPoint Server Standard (full installation)"},
    {77, L"Windows MultiPoint Server Premium (full installation)"},
    {79, L"Standard (evaluation installation)"},
    {80, L"Server Datacenter (evaluation installation)"},
    {84, L"Enterprise N (evaluation installation)"},
    {95, L"Storage Server Workgroup (evaluation installation)"},
    {96, L"Storage Server Standard (evaluation installation)"},
    {103, L"Professional with Media Center"},
};

}  // namespace

// The version matters only for 9 and 50: 48 gives "Professional Edition" whatever major and minor
// are.
const wchar_t* EditionText(DWORD productType, DWORD major, DWORD minor) {
  // Two editions are named by the version they run on.
  if (productType == 9) {
    // Both comparisons together form the condition of the conditional operator. Version 6.1 takes
    // the 2011 text, while 6.0 or 10.0 takes the general one.
    return major == 6 && minor == 1 ? L"Microsoft Windows Small Business Server 2011 Standard"
                                    : L"Small Business Server Edition";
  }
  // Each path in this block returns, so 50 never reaches the table. A table row for 50 would have
  // no effect.
  if (productType == 50) {
    if (major == 6 && minor == 1) return L"Microsoft Windows Small Business Server 2011 Essentials";
    // Versions 6.2 and 6.3 share the short text. Any version that is not 6.1, 6.2 or 6.3, such as
    // 10.0, falls through to the 2011 wording below.
    if (major == 6 && (minor == 2 || minor == 3)) return L"Essentials";
    return L"Small Business Server 2011 Essentials";
  }
  for (const Edition& e : kEditions)
    if (e.productType == productType) return e.text;
  // Gaps in the table, such as 57, 58 or 65, end here. A caller has to test for null before it
  // appends the text to a name.
  return nullptr;
}

}  // namespace inventory
