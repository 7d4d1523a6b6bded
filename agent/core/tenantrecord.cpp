// The tenant file as the installer-side record TENANT_CLIENT_INFO: parsing it in, writing it back.
#include <cmath>
#include <cstring>
#include <cwchar>
#include <limits>
#include <string>

#include "agent/core/tenantinfo.h"
#include "agent/core/textconv.h"
#include "comm/messages/include/jsontext.h"
#include "platform/base/textconv.h"

namespace {

// Member readers. A missing or null member gives the default; a member of a kind that cannot be
// read as the one asked for (a string for a number, a number for a string) is a failure.

bool ReadText(const Json::Value& object, const char* name, std::string& out) {
  const Json::Value& value = object[name];
  if (value.isNull()) {
    out.clear();
    return true;
  }
  if (!value.isString()) return false;
  out = value.asString();
  return true;
}

bool ReadInt64(const Json::Value& object, const char* name, int64_t fallback, int64_t& out) {
  const Json::Value& value = object[name];
  if (value.isNull()) {
    out = fallback;
  } else if (value.isBool()) {
    out = value.asBool() ? 1 : 0;
  } else if (value.isInt64()) {
    out = value.asInt64();
  } else if (value.isDouble() && std::isfinite(value.asDouble()) && std::fabs(value.asDouble()) < 9.2e18) {
    out = static_cast<int64_t>(value.asDouble());
  } else {
    return false;
  }
  return true;
}

bool ReadInt(const Json::Value& object, const char* name, int fallback, int& out) {
  int64_t value = 0;
  if (!ReadInt64(object, name, fallback, value) || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

bool ReadFlag(const Json::Value& object, const char* name, bool& out) {
  const Json::Value& value = object[name];
  if (value.isNull()) {
    out = false;
  } else if (value.isBool() || value.isNumeric()) {
    out = value.asBool();
  } else {
    return false;
  }
  return true;
}

// Narrow texts of the record are UTF-8. Anything else would not survive a rewrite: the JSON
// writer turns each invalid byte into U+FFFD, changing the text and its length.
bool IsUtf8(const std::string& text) {
  return text.empty() ||
         MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0) > 0;
}

// Copies a text into a fixed field; a text that needs all of it (or more) does not fit.
bool CopyText(const std::string& text, char* field, size_t size) {
  if (text.size() >= size || !IsUtf8(text)) return false;
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

// A required member: present, a string, not empty.
bool RequiredText(const Json::Value& object, const char* name, std::string& out) {
  return ReadText(object, name, out) && !out.empty();
}

template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

template <size_t N>
bool FieldUtf8(const wchar_t (&field)[N], std::string& out) {
  return ConvertWideStringToUTF8(std::wstring(field, wcsnlen(field, N)), out);
}

}  // namespace

void InitTenantClientInfo(TENANT_CLIENT_INFO* info) {
  if (info != nullptr) std::memset(info, 0, sizeof(*info));
}

bool ParseTenantClientInfo(const char* json, TENANT_CLIENT_INFO* info) {
  if (json == nullptr || info == nullptr) return false;
  Json::Value object;
  if (!ReadJsonText(json, json + std::strlen(json), object) || !object.isObject()) return false;

  std::string text;
  if (!RequiredText(object, "tenantId", text) || !CopyText(text, info->szTenantId, sizeof(info->szTenantId))) {
    return false;
  }

  int64_t validity = 0;
  if (!ReadInt64(object, "validityPeriod", 0, validity)) return false;
  info->bIsValidityPresent = 0;
  if (validity != 0) {
    info->bIsValidityPresent = 1;
    info->llValiditySeconds = validity / 1000;  // milliseconds in the file
  }

  if (!ReadText(object, "password", text)) return false;
  info->bIsPasswordPresent = 0;
  if (!text.empty()) {
    info->bIsPasswordPresent = 1;
    if (!CopyText(text, info->szPassword, sizeof(info->szPassword))) return false;
  }

  if (!RequiredText(object, "groupId", text) || !CopyText(text, info->szGroupId, sizeof(info->szGroupId))) {
    return false;
  }

  int heartbeat = 0;
  if (!ReadInt(object, "clientDefaultHeartBeatInterval", 0, heartbeat)) return false;
  info->wClientDefaultHeartBeatInterval = static_cast<WORD>(heartbeat);

  if (!RequiredText(object, "buildURL", text) ||
      !ConvertUTF8ToWideChar(text, info->wszBuildURL, sizeof(info->wszBuildURL) / sizeof(wchar_t))) {
    return false;
  }
  if (!RequiredText(object, "clientInstallationPath", text) ||
      !ConvertUTF8ToWideChar(text, info->wszClientInstallationPath, MAX_PATH)) {
    return false;
  }

  bool proxy = false;
  if (!ReadFlag(object, "isProxySet", proxy)) return false;
  info->bIsProxySet = 0;
  if (proxy) {
    info->bIsProxySet = 1;
    int port = 0;
    if (!ReadText(object, TENANT_INFO_PROXY_SERVER, text) ||
        !ConvertUTF8ToWideChar(text, info->wszProxyServer, MAX_PATH) ||
        !ReadInt(object, TENANT_INFO_PROXY_PORT, 0, port)) {
      return false;
    }
    info->wProxyPort = static_cast<WORD>(port);
    if (!ReadText(object, TENANT_INFO_PROXY_USER, text) ||
        !ConvertUTF8ToWideChar(text, info->wszProxyUserName, MAX_PATH) ||
        !ReadText(object, TENANT_INFO_PROXY_PASS, text) ||
        !ConvertUTF8ToWideChar(text, info->wszProxyPassword, MAX_PATH)) {
      return false;
    }
  }

  if (!ReadText(object, TENANT_INFO_CLIENT_LOCALE, text)) return false;
  if (text.empty()) text = "en";
  if (!CopyText(text, info->szLocale, sizeof(info->szLocale))) return false;

  int ptp = 1;
  if (!ReadInt(object, "ptpSts", 1, ptp)) return false;
  info->bIsPTPEnable = static_cast<BYTE>(ptp);

  // The CDN address is optional: one that cannot be converted leaves the field empty.
  if (!ReadText(object, "cdnURL", text)) return false;
  if (!text.empty()) ConvertUTF8ToWideChar(text, info->wszCdnURL, sizeof(info->wszCdnURL) / sizeof(wchar_t));
  return true;
}

bool WriteTenantClientInfo(const TENANT_CLIENT_INFO* info, const wchar_t* path) {
  if (info == nullptr || path == nullptr) return false;
  std::string buildUrl, installPath, proxyServer, proxyUser, proxyPassword;
  if (!FieldUtf8(info->wszBuildURL, buildUrl) || !FieldUtf8(info->wszClientInstallationPath, installPath) ||
      !FieldUtf8(info->wszProxyServer, proxyServer) || !FieldUtf8(info->wszProxyUserName, proxyUser) ||
      !FieldUtf8(info->wszProxyPassword, proxyPassword)) {
    return false;
  }
  const std::string tenantId = FieldText(info->szTenantId), locale = FieldText(info->szLocale),
                    password = FieldText(info->szPassword), groupId = FieldText(info->szGroupId),
                    groupName = FieldText(info->szGroupName);
  for (const std::string* text : {&tenantId, &locale, &password, &groupId, &groupName}) {
    if (!IsUtf8(*text)) return false;
  }
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000;
  if (info->llValiditySeconds > kMaxSeconds || info->llValiditySeconds < -kMaxSeconds) return false;

  // Read, changed and written under the writers' lock. A file that cannot be read or parsed is left
  // alone: rewriting it from the record alone would lose every member the record does not hold.
  return UpdateTenantInfoFile(path, [&](const char* json, std::string& newJson) {
    Json::Value object;
    if (!ReadJsonText(json, json + std::strlen(json), object) || !object.isObject()) return false;
    object["tenantId"] = tenantId;
    object[TENANT_INFO_CLIENT_LOCALE] = locale;
    // The file counts milliseconds, the record seconds.
    object["validityPeriod"] = static_cast<Json::Int64>(info->llValiditySeconds * 1000);
    object["password"] = password;
    object["groupId"] = groupId;
    object["groupName"] = groupName;
    object["buildURL"] = buildUrl;
    object["clientInstallationPath"] = installPath;
    object["isProxySet"] = info->bIsProxySet != 0;
    object[TENANT_INFO_PROXY_SERVER] = proxyServer;
    object[TENANT_INFO_PROXY_PORT] = static_cast<int>(info->wProxyPort);
    object[TENANT_INFO_PROXY_USER] = proxyUser;
    object[TENANT_INFO_PROXY_PASS] = proxyPassword;
    newJson = FastJsonText(object);
    // Success means the file reads back: a text past its field's limit would not.
    TENANT_CLIENT_INFO back;
    InitTenantClientInfo(&back);
    return ParseTenantClientInfo(newJson.c_str(), &back);
  });
}
