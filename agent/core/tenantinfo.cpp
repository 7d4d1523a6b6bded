// CTenantInfo: the process-wide, reference-counted holder of the parsed tenant file.
#include "agent/core/tenantinfo.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <string>

#include "comm/messages/include/jsontext.h"
#include "agent/core/utilimports.h"
#include "support/agentutil/agentutil.h"

namespace {

// One lock for the instance pointer, the reference count, the parsed object and the file writes.
// It is re-entrant: creating an instance reads the file while holding it, and so does a failed
// update that restores the file.
std::recursive_mutex& TenantLock() {
  static std::recursive_mutex lock;
  return lock;
}

CTenantInfo* g_instance = nullptr;
LONG g_references = 0;

// The tenant file's path in `folder` (null: the agent's root folder), within MAX_PATH characters.
bool TenantFilePath(const wchar_t* folder, std::wstring& path) {
  wchar_t buffer[MAX_PATH] = {};
  if (folder != nullptr) {
    if (wcsnlen(folder, MAX_PATH) >= MAX_PATH) return false;
    std::wcscpy(buffer, folder);
  } else {
    coreimports::AgentModule agentutil(coreimports::AgentModule::kAgentUtil);
    auto getRoot = AGENT_IMPORT(agentutil, GetClientAgentRootDir);
    if (getRoot == nullptr || !getRoot(buffer, MAX_PATH)) return false;
  }
  path.assign(buffer);
  path += kTenantFileName;
  return path.size() < MAX_PATH;
}

bool IsUsable(const Json::Value& object) { return object.isObject() && !object.empty(); }

// The file content of an object: the enciphered, encoded compact text.
bool EncodeObject(const Json::Value& object, char (&encoded)[kTenantFileBufferSize]) {
  const std::string text = FastJsonText(object);
  return EncryptEncodeTenantInfo(text.c_str(), encoded, sizeof(encoded));
}

bool WriteEncoded(const char (&encoded)[kTenantFileBufferSize], const wchar_t* path) {
  return WriteTenantInfoFile(path, encoded, static_cast<DWORD>(strnlen(encoded, sizeof(encoded))));
}

bool WriteObject(const Json::Value& object, const wchar_t* path) {
  char encoded[kTenantFileBufferSize] = {};
  return EncodeObject(object, encoded) && WriteEncoded(encoded, path);
}

template <class T>
T* Allocate(size_t bytes) {
  return static_cast<T*>(std::calloc(1, bytes));
}

}  // namespace

CTenantInfo* CTenantInfo::getInstance(int populate) {
  // Always under the lock: a reader that skipped it could take a reference to an instance that a
  // releasing thread is destroying at that moment.
  std::lock_guard<std::recursive_mutex> lock(TenantLock());
  if (g_instance == nullptr) {
    auto* instance = new (std::nothrow) CTenantInfo();
    if (instance == nullptr) return nullptr;
    if (populate == 1 && !instance->PopulateTenantInfo(nullptr)) {
      delete instance;
      return nullptr;
    }
    g_instance = instance;
  }
  ++g_references;
  return g_instance;
}

void CTenantInfo::releaseInstance() {
  std::lock_guard<std::recursive_mutex> lock(TenantLock());
  if (g_references == 0) return;
  if (--g_references == 0) {
    delete g_instance;
    g_instance = nullptr;
  }
}

bool CTenantInfo::PopulateTenantInfo(const wchar_t* folder) {
  try {
    std::lock_guard<std::recursive_mutex> lock(TenantLock());
    std::wstring path;
    if (!TenantFilePath(folder, path)) return false;
    std::wcscpy(m_wszFilePath, path.c_str());
    char json[kTenantFileBufferSize] = {};
    Json::Value parsed;
    if (!ReadTenantClientInfo(m_wszFilePath, json, sizeof(json)) ||
        !ReadJsonText(json, json + std::strlen(json), parsed) || !IsUsable(parsed)) {
      return false;
    }
    m_jsonTenantInfo.swap(parsed);
    return true;
  } catch (...) {
    return false;
  }
}

bool CTenantInfo::GetTenantInfoOfGivenKey(const char* name, char** value) {
  if (name == nullptr || value == nullptr) return false;
  try {
    std::lock_guard<std::recursive_mutex> lock(TenantLock());
    if (!IsUsable(m_jsonTenantInfo)) return false;
    const Json::Value member = m_jsonTenantInfo.get(name, "");
    if (!member.isString()) return false;
    const std::string text = member.asString();
    if (text.empty()) return false;
    char* copy = Allocate<char>(text.size() + 1);
    if (copy == nullptr) return false;
    std::memcpy(copy, text.c_str(), text.size());
    *value = copy;
    return true;
  } catch (...) {
    return false;
  }
}

bool CTenantInfo::GetTenantInfoOfGivenKey(const char* name, bool** value) {
  if (name == nullptr || value == nullptr) return false;
  try {
    std::lock_guard<std::recursive_mutex> lock(TenantLock());
    if (!IsUsable(m_jsonTenantInfo)) return false;
    bool* flag = Allocate<bool>(sizeof(bool));
    if (flag == nullptr) return false;
    const Json::Value member = m_jsonTenantInfo.get(name, "");
    if (member.isString()) {
      *flag = !member.asString().empty();  // a missing member reads as the empty text: false
    } else if (member.isArray() || member.isObject()) {
      *flag = !member.empty();
    } else {
      *flag = member.asBool();
    }
    *value = flag;
    return true;
  } catch (...) {
    return false;
  }
}

bool CTenantInfo::GetTenantInfoOfGivenKey(const char* name, int** value) {
  if (name == nullptr || value == nullptr) return false;
  try {
    std::lock_guard<std::recursive_mutex> lock(TenantLock());
    if (!IsUsable(m_jsonTenantInfo)) return false;
    const Json::Value member = m_jsonTenantInfo.get(name, "");
    uint64_t number = 0;
    if (member.isBool()) {
      number = member.asBool() ? 1 : 0;
    } else if (member.isUInt64()) {
      number = member.asUInt64();
    } else if (member.isDouble() && member.asDouble() >= 0 && member.asDouble() < 1.8e19) {
      number = static_cast<uint64_t>(member.asDouble());
    } else {
      return false;  // missing (the empty text), a string, a negative number, an object
    }
    int* out = Allocate<int>(sizeof(int));
    if (out == nullptr) return false;
    *out = static_cast<int>(static_cast<uint32_t>(number));
    *value = out;
    return true;
  } catch (...) {
    return false;
  }
}

Json::Value CTenantInfo::GetTenantObject() {
  std::lock_guard<std::recursive_mutex> lock(TenantLock());
  return m_jsonTenantInfo;
}

void CTenantInfo::SetTenantObject(const Json::Value& object) {
  std::lock_guard<std::recursive_mutex> lock(TenantLock());
  m_jsonTenantInfo = object;
}

bool CTenantInfo::UpdateJSONToFile(Json::Value object) {
  try {
    char encoded[kTenantFileBufferSize] = {};
    std::wstring path;
    if (!IsUsable(object) || !EncodeObject(object, encoded) || !TenantFilePath(nullptr, path)) return false;

    std::lock_guard<std::recursive_mutex> lock(TenantLock());
    if (WriteEncoded(encoded, path.c_str())) return true;
    // Keep the last good content in the file.
    if (g_instance != nullptr && IsUsable(g_instance->m_jsonTenantInfo)) {
      WriteObject(g_instance->m_jsonTenantInfo, path.c_str());
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool CTenantInfo::SaveToFile() {
  try {
    std::lock_guard<std::recursive_mutex> lock(TenantLock());
    return IsUsable(m_jsonTenantInfo) && m_wszFilePath[0] != L'\0' && WriteObject(m_jsonTenantInfo, m_wszFilePath);
  } catch (...) {
    return false;
  }
}
