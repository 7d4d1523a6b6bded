/*
 * Puts log lines and null checks around the agent core's zip routines, so that a null path becomes
 * a logged failure. The parted form either runs its own packer or hands the call to the whole-file
 * form.
 */
#include "comm/serverlink/zipwrap.h"

#include "agent/core/ziparchive.h"
#include "comm/serverlink/sllog.h"
#include "platform/wintypes.h"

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

bool VzZlibCompressSingleFileInPartsW(const wchar_t* source, const wchar_t* archive, PartWriter& parts) {
  // The same step as the whole-file form, under its name.
  constexpr const char* kPacker = "VzZlibCompressSingleFileW";
  char narrowSource[MAX_PATH];
  char narrowArchive[MAX_PATH];
  // The order matters: null is ruled out before the paths are narrowed, and FitsParts reads the
  // narrowSource that NarrowPath has just filled.
  if (source == nullptr || archive == nullptr || !ziparchive::NarrowPath(source, narrowSource) ||
      !ziparchive::NarrowPath(archive, narrowArchive) || !serverlink::FitsParts(narrowSource, parts)) {
    // Taken before any logging here, so the log holds one Entry and Exit pair either way.
    return VzZlibCompressSingleFileW(source, archive);
  }
  SL_LOG_AS(kPacker, serverlink::kLogInfo, "Entry.");
  const bool ok = serverlink::ZipIntoParts(narrowSource, narrowArchive, parts);
  if (!ok) SL_LOG_AS(kPacker, serverlink::kLogError, "Packing the file failed.");
  SL_LOG_AS(kPacker, serverlink::kLogInfo, "Exit.");
  return ok;
}
