#include "comm/serverlink/zipwrap.h"

#include "agent/core/ziparchive.h"
#include "comm/serverlink/sllog.h"

bool VzZlibCompressSingleFileW(const wchar_t* source, const wchar_t* archive) {
  SL_INFO("Entry.");
  const bool ok = source != nullptr && archive != nullptr && ZipFileW(source, archive);
  if (!ok) SL_ERROR("Packing the file failed.");
  SL_INFO("Exit.");
  return ok;
}

bool VzZlibUncompressFirstFileW(const wchar_t* archive, const wchar_t* target) {
  SL_INFO("Entry.");
  const bool ok = archive != nullptr && target != nullptr && ExtractFirstEntryW(archive, target);
  if (!ok) SL_ERROR("Unpacking the archive failed.");
  SL_INFO("Exit.");
  return ok;
}
