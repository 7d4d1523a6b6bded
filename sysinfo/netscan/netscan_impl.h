// The routines behind netscan's exports, for the library and its tests.
#pragma once

#include <string>

#include "platform/netinfo/netbrowse.h"
#include "sysinfo/netscan/netscan.h"

namespace netscan {

// The data file and the name its writer used for its temporary file in earlier versions.
inline constexpr const WCHAR* kDatFileName = L"acnetenm.dat";
inline constexpr const WCHAR* kDatFileNameTemp = L"acnetenm.tmp";

inline constexpr size_t kHeaderBytes = 29;
inline constexpr size_t kRecordBytes = 1570;
inline constexpr size_t kTextBytes = SERVER_RECORD_TEXT_CHARS * 2;

// The readable name of a machine's system from its version and server-type bits, or null when the
// version has none (the machine is then left out).
const char* OsNameOf(DWORD major, DWORD minor, DWORD serverType);

// The domains below `resource` (null: the top of the network), appended to *list; `level` 1 is the
// level whose domain resources are kept. FALSE, with the list freed, on failure.
BOOL LocalEnumDomains(NETRESOURCEW* resource, SERVER_RECORD_NODE** list, int level);
// The named Windows machines of one domain as a new list (null when none). A domain whose server
// list cannot be had contributes nothing and is no failure.
BOOL LocalEnumServers(const WCHAR* domain, SERVER_RECORD_NODE** list);
// Frees a list built by the enumeration.
void FreeEnumList(SERVER_RECORD_NODE* list);
// Copies `text` into a record's text field; false when it does not fit with its terminator.
bool CopyText(WCHAR (&field)[SERVER_RECORD_TEXT_CHARS], const WCHAR* text);

// The data file's form, field by field, little-endian, texts UTF-16LE.
std::string SerializeHeader(const SYSTEMTIME& time, DWORD count);
// False when a text has no UTF-16 form within its field.
bool AppendRecord(std::string& out, const SERVER_RECORD& record);
// `bytes` holds kHeaderBytes / kRecordBytes. A text ends at its first zero or at its field's last
// character, whichever comes first.
void ParseHeader(const BYTE* bytes, SYSTEMTIME& time, DWORD& count);
void ParseRecord(const BYTE* bytes, SERVER_RECORD& record);

}  // namespace netscan
