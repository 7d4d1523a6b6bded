// The WMI reader: the shared connection and the hardware queries.
#include "inventory/wmidata.h"

#include <cwchar>
#include <mutex>

#include "agent/core/textconv.h"
#include "inventory/database.h"
#include "inventory/invlog.h"
#include "inventory/wmiget.h"

namespace inventory {
namespace {

// Keeps one counted COM connection to WMI and runs the hardware queries over it. getInstance
// builds the connection on first use; the constructor sets ready_ only once each COM step has
// worked, and a query made before that returns false with an error number. Each Get method starts
// with WMI_QUERY_START, which checks arguments, runs the WQL text and leaves a WmiObjects loop to
// walk. Property values then pass through WmiValue into UTF-8 or number fields of the caller's
// record. Fields filled before a failure stay filled, so a false result can leave a half-written
// record.
constexpr uint32_t kErrNotReadyOther = 5002;  // virtual memory and base board; a refused serial number
constexpr uint32_t kBufferTooSmall = 0x7A;    // the low 16 bits of the text functions' "buffer too small"
// Forward-only results can be walked once and not rewound. With the immediate return, a provider's
// error may first show in Next, where it ends the loop just as the end of the results does.
constexpr LONG kFlags = WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY;

// The lock lives as long as the process, so that no call can meet a lock being deleted.
std::mutex& InstanceLock() {
  static std::mutex lock;
  return lock;
}
CWmiData* instance = nullptr;
int references = 0;

// Drops the severity and facility bits of an HRESULT: 0x80070005 becomes 5.
uint32_t Low16(HRESULT hr) { return static_cast<uint32_t>(hr) & 0xFFFFu; }

// Copies a text into a working buffer of `chars` characters; false when it does not fit.
bool CopyInto(std::wstring& buffer, const std::wstring& text, size_t chars) {
  // The limit counts the terminator, so a buffer of 50 takes at most 49 characters. On false the
  // buffer keeps its old text.
  if (text.size() >= chars) return false;
  buffer = text;
  return true;
}

}  // namespace

namespace testing {
int WmiReferenceCount() {
  std::lock_guard<std::mutex> guard(InstanceLock());
  return references;
}
}  // namespace testing

// Each call adds one reference that one releaseInstance must give back. An instance whose
// constructor failed is still returned and counted. It stays not ready until the count falls to 0
// and a later call builds a new one.
CWmiData* CWmiData::getInstance() {
  std::lock_guard<std::mutex> guard(InstanceLock());
  if (instance == nullptr) instance = new CWmiData();
  ++references;
  return instance;
}

void CWmiData::releaseInstance() {
  std::lock_guard<std::mutex> guard(InstanceLock());
  --references;
  INV_LOG(LOG_LEVEL_DEBUG, "releaseInstance", L"Ref Count : %d", references);
  // The delete runs under the lock, so a getInstance on another thread waits and then builds a
  // fresh instance instead of getting a dying one. Pointers obtained earlier are invalid from here
  // on.
  if (references == 0 && instance != nullptr) {
    delete instance;
    instance = nullptr;
    INV_LOG(LOG_LEVEL_DEBUG, "releaseInstance", L"Instance Deleted");
  }
}

CWmiData::CWmiData() {
  constexpr const char* kFn = "CWmiData::CWmiData";
  // A failed call must not be balanced by CoUninitialize, so this path just returns. S_FALSE, for
  // a thread that has already joined the multithreaded apartment, counts as success and does need
  // the balancing call.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"CoInitializeEx failed Error : %lu", static_cast<unsigned long>(Low16(hr)));
    return;
  }
  hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                        reinterpret_cast<void**>(&locator_));
  if (FAILED(hr)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"CoCreateInstance failed Error : %lu", static_cast<unsigned long>(Low16(hr)));
    locator_ = nullptr;
    CoUninitialize();
    return;
  }
  BSTR resource = SysAllocString(L"ROOT\\CIMV2");
  // Null user and password mean the caller's own credentials. The BSTR stays ours after the call
  // and is freed before the result is looked at, so no path leaks it.
  hr = locator_->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services_);
  SysFreeString(resource);
  if (FAILED(hr)) {
    // The whole HRESULT is logged next to its low 16 bits, because those alone no longer tell
    // which facility reported the failure.
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConnectServer failed (HRESULT : %llu, Error : %lu)",
            static_cast<unsigned long long>(static_cast<uint32_t>(hr)), static_cast<unsigned long>(Low16(hr)));
    locator_->Release();
    locator_ = nullptr;
    services_ = nullptr;
    CoUninitialize();
    return;
  }
  // Sets the security of calls made through the services_ proxy, so it has to follow ConnectServer
  // and precede the first query. The impersonate level lets WMI read the data as the calling user.
  hr = CoSetProxyBlanket(services_, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"CoSetProxyBlanket failed Error : %lu", static_cast<unsigned long>(Low16(hr)));
    services_->Release();
    locator_->Release();
    services_ = nullptr;
    locator_ = nullptr;
    CoUninitialize();
    return;
  }
  // Set last: Query uses services_ without a check, and the destructor takes this flag as proof
  // that both interfaces and the COM initialization are there to undo.
  ready_ = true;
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
}

CWmiData::~CWmiData() {
  // A constructor that failed has already released what it held, so a second release here would be
  // one too many.
  if (!ready_) return;
  services_->Release();
  locator_->Release();
  // Must come after both releases, as interface pointers may not be used once COM is shut down on
  // the thread.
  CoUninitialize();
}

// Needs ready_ to be true, which callers check first. On success the caller owns the enumerator
// and hands it to WmiObjects for release.
HRESULT CWmiData::Query(const wchar_t* text, LONG flags, IEnumWbemClassObject** results) {
  *results = nullptr;
  // ExecQuery takes BSTRs, which carry a length in front of the text, so plain wide literals can't
  // be passed.
  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(text);
  const HRESULT hr = services_->ExecQuery(language, query, flags, nullptr, results);
  SysFreeString(language);
  SysFreeString(query);
  if (FAILED(hr)) *results = nullptr;
  return hr;
}

// A macro because it returns from the calling method and declares `objects` in that method's
// scope, where it must live to the end to release the enumerator. It expects a parameter named
// error and the members of CWmiData, and can be used once per scope. *error is set to 0 only after
// the null checks. The last line has no semicolon, so the caller's own one completes the
// declaration.
#define WMI_QUERY_START(fn, argument, notReadyError, text)                                             \
  if ((argument) == nullptr || error == nullptr) {                                                     \
    INV_LOG(LOG_LEVEL_ERROR, fn, L"Invalid Parameter");                                                \
    return false;                                                                                      \
  }                                                                                                    \
  *error = 0;                                                                                          \
  INV_LOG(LOG_LEVEL_DEBUG, fn, L"Entry.");                                                             \
  if (!ready_) {                                                                                       \
    INV_LOG(LOG_LEVEL_ERROR, fn, L"Com object initialization failed");                                 \
    *error = (notReadyError);                                                                          \
    return false;                                                                                      \
  }                                                                                                    \
  IEnumWbemClassObject* enumerator = nullptr;                                                          \
  if (const HRESULT hr = Query(text, kFlags, &enumerator); FAILED(hr)) {                               \
    *error = Low16(hr);                                                                                \
    INV_LOG(LOG_LEVEL_ERROR, fn, L"ExecQuery failed Error : %lu", static_cast<unsigned long>(*error)); \
    return false;                                                                                      \
  }                                                                                                    \
  WmiObjects objects(enumerator)

// Gathers the properties into local texts and picks the source after the loop: the separate SMBIOS
// properties if SMBIOS is present, otherwise the joined BIOSVersion text, which
// ParseBiosInfoString takes apart. The serial number goes straight into the record. A true result
// can come with a nonzero *error, after a refused serial number or a cut BIOSVersion.
bool CWmiData::GetWmiBiosInfo(HardwareRecord* bios, uint32_t* error) {
  constexpr const char* kFn = "CWmiData::GetWmiBiosInfo";
  WMI_QUERY_START(kFn, bios, kErrGeneral, L"SELECT * FROM Win32_BIOS");
  bool smbios = false;
  std::wstring version;       // 260 characters
  std::wstring manufacturer;  // 50 characters
  std::wstring joined;        // 260 characters
  std::wstring date;          // 50 characters
  while (objects.Next()) {
    IWbemClassObject* object = objects.object;
    WmiValue value;
    // BIOSVersion is an array of strings. The exact type is tested because parray is only
    // meaningful in the VARIANT for an array.
    if (value.Read(object, L"BIOSVersion") && value.v.vt == (VT_ARRAY | VT_BSTR)) {
      LONG lower = 0;
      // Starting below the lower bound makes the loop run zero times if the bounds can't be read.
      LONG upper = -1;
      SafeArrayGetLBound(value.v.parray, 1, &lower);
      SafeArrayGetUBound(value.v.parray, 1, &upper);
      // The element at the upper bound is not joined: a comma follows each joined one but the last.
      for (LONG i = lower; i < upper; ++i) {
        BSTR element = nullptr;
        // Hands out a copy of the string, which has to be freed in each turn. A null BSTR is a
        // valid empty string and is joined as empty text.
        SafeArrayGetElement(value.v.parray, &i, &element);
        const std::wstring text = element != nullptr ? std::wstring(element, SysStringLen(element)) : L"";
        SysFreeString(element);
        if (joined.size() + text.size() >= 260) {
          *error = kBufferTooSmall;
          INV_LOG(LOG_LEVEL_ERROR, kFn, L"1] StringCchCatW failed Error : %lu", static_cast<unsigned long>(*error));
          // Too long a first element fails the query. A later one only ends the joining: the text
          // so far is kept, with the comma that followed its last element, and *error stays set.
          if (i == lower) return false;
          break;
        }
        joined += text;
        // With bounds 0 and 3, elements 0, 1 and 2 are joined as "A,B,C": i + 1 < 3 holds for 0
        // and 1, so no comma follows C.
        if (i + 1 < upper) {
          if (joined.size() + 1 >= 260) {
            *error = kBufferTooSmall;
            INV_LOG(LOG_LEVEL_ERROR, kFn, L"2] StringCchCatW failed Error : %lu", static_cast<unsigned long>(*error));
            return false;
          }
          joined += L',';
        }
      }
    }
    if (value.Read(object, L"SerialNumber")) {
      std::string serial;
      // The search for INVALID is case-sensitive and matches anywhere in the text. A value that
      // isn't a string arrives here as empty text.
      if (!ConvertWideCharToUTF8(value.Text().c_str(), serial) || serial.find("INVALID") != std::string::npos) {
        INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for strSerialNumber");
        bios->strSerialNumber.clear();
        *error = kErrNotReadyOther;
        // Skips the SMBIOS properties and the release date of this object too. If no other object
        // sets smbios, the joined BIOSVersion text is used in the end.
        continue;
      }
      bios->strSerialNumber = serial;
    }
    INV_LOGA(LOG_LEVEL_INFO, kFn, "pBiosInfo->strSerialNumber : %s", bios->strSerialNumber.c_str());
    if (value.Read(object, L"SMBIOSPresent")) {
      // Only an explicit false rules SMBIOS out, and it skips the release date as well. A null or
      // missing property leaves smbios as it was, and the date is still read.
      if (value.v.vt == VT_BOOL && value.v.boolVal == VARIANT_FALSE) {
        smbios = false;
        continue;
      }
      smbios = true;
      if (value.Read(object, L"Manufacturer") && value.IsText()) {
        if (!CopyInto(manufacturer, value.Text(), 50)) {
          *error = kBufferTooSmall;
          INV_LOG(LOG_LEVEL_ERROR, kFn, L"StringCchCopyW failed Error : %lu", static_cast<unsigned long>(*error));
          return false;
        }
        // Reached only when Manufacturer was a text; otherwise the version stays empty even though
        // smbios is true.
        if (value.Read(object, L"SMBIOSBIOSVersion") && value.IsText() && !CopyInto(version, value.Text(), 260)) {
          *error = kBufferTooSmall;
          INV_LOG(LOG_LEVEL_ERROR, kFn, L"StringCchCopyW failed Error : %lu", static_cast<unsigned long>(*error));
          return false;
        }
        value.Read(object, L"SMBIOSMinorVersion");
        value.Read(object, L"SMBIOSMajorVersion");
      }
    }
    // WMI gives dates as text that starts with year, month and day: "20190412000000.000000+000"
    // becomes "2019/04/12".
    if (value.Read(object, L"ReleaseDate") && value.IsText()) {
      std::wstring released;
      if (!CopyInto(released, value.Text(), 50)) {
        *error = kBufferTooSmall;
        INV_LOG(LOG_LEVEL_ERROR, kFn, L"StringCchCopyW failed Error : %lu", static_cast<unsigned long>(*error));
        return false;
      }
      // The day is read by position: a shorter text is no date.
      if (released.size() >= 8)
        date = released.substr(0, 4) + L"/" + released.substr(4, 2) + L"/" + released.substr(6, 2);
    }
  }
  if (smbios) {
    // Properties that were not found are passed on as empty texts. The conversions run in turn, so
    // a failure at the date leaves version and manufacturer already written.
    if (!ConvertWideCharToUTF8(version.c_str(), bios->strVersion)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for wszBiosVersion");
      *error = kErrGeneral;
      return false;
    }
    if (!ConvertWideCharToUTF8(manufacturer.c_str(), bios->strManufacturer)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for wszBiosManufacturer");
      *error = kErrGeneral;
      return false;
    }
    if (!ConvertWideCharToUTF8(date.c_str(), bios->strDate)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for wszBiosDate");
      *error = kErrGeneral;
      return false;
    }
  } else {
    // The result is ignored on purpose of the flow here: a text that can't be parsed leaves fields
    // unset, but the query still returns true.
    ParseBiosInfoString(joined.c_str(), bios);
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

// Splits a text such as "ACME,BIOS Date: 04/12/19 10:00:00 Ver: 1.20" into manufacturer "ACME",
// date "04/12/19 10:00:00" and version "1.20". The parts are found and stored from left to right,
// so a false result may leave the earlier ones in the record. It needs no connection.
bool CWmiData::ParseBiosInfoString(const wchar_t* text, HardwareRecord* bios) {
  constexpr const char* kFn = "CWmiData::ParseBiosInfoString";
  if (text == nullptr || bios == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter. Exit");
    return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"BIOS String : %s", text);
  const std::wstring s(text);
  if (s.size() >= 260) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"StringCchCopyW failed (Error code : %lu)",
            static_cast<unsigned long>(kBufferTooSmall));
    return false;
  }
  const size_t comma = s.find(L',');
  if (comma == std::wstring::npos) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"',' not found while parsing BiosInformation String");
    return false;
  }
  std::string manufacturer;
  if (!ConvertWideCharToUTF8(s.substr(0, comma).c_str(), manufacturer)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for pBiosInfo->strManufacturer");
    return false;
  }
  // Stored only after the conversion worked, so a failed conversion leaves the old manufacturer in
  // place.
  bios->strManufacturer = manufacturer;
  // The search starts at the comma, so a colon inside the manufacturer is not taken for the one
  // before the date.
  const size_t colon = s.find(L':', comma);
  if (colon == std::wstring::npos) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"':' not found while parsing BiosInformation String");
    return false;
  }
  // Steps over the colon and the blank after it. In the example the colon is at 14, so the date
  // starts at 16. The limit keeps the start inside the text when the colon is its last character.
  const size_t dateStart = std::min(colon + 2, s.size());
  const size_t ver = s.find(L"Ver:", dateStart);
  if (ver == std::wstring::npos) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Date not found while parsing BiosInformation String");
    return false;
  }
  // The date runs up to the blank before "Ver:".
  const size_t dateEnd = ver > dateStart ? ver - 1 : dateStart;
  std::string date;
  // In the example "Ver:" is at 34, so the date ends at 33 and is 17 characters long. If "Ver:"
  // stands right at the start of the date, the length is 0 instead of wrapping below zero.
  if (!ConvertWideCharToUTF8(s.substr(dateStart, dateEnd - dateStart).c_str(), date)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for pBiosInfo->strDate ");
    return false;
  }
  bios->strDate = date;
  // The version is whatever follows the first blank after "Ver:", further blanks included.
  const size_t blank = s.find(L' ', ver);
  if (blank == std::wstring::npos) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Version not found while parsing BiosInformation String");
    return false;
  }
  if (!ConvertWideCharToUTF8(s.substr(blank + 1).c_str(), bios->strVersion)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for pBiosInfo->strVersion ");
    return false;
  }
  return true;
}

namespace {

// A text property into a UTF-8 field; false only when it is there and does not convert.
bool TextInto(IWbemClassObject* object, const wchar_t* name, std::string& field) {
  WmiValue value;
  // A missing, null or non-text property counts as success and leaves the field alone, so a value
  // from an earlier object survives.
  if (!value.Read(object, name) || !value.IsText()) return true;
  return ConvertWideCharToUTF8(value.Text().c_str(), field);
}

bool NumberOf(IWbemClassObject* object, const wchar_t* name, LONG* number) {
  WmiValue value;
  // Both 32-bit types are accepted, since they share the same storage in the VARIANT. On false
  // *number keeps its old value, so callers use it only after true.
  if (!value.Read(object, name) || (value.v.vt != VT_I4 && value.v.vt != VT_UI4)) return false;
  *number = value.v.lVal;
  return true;
}

}  // namespace

// Each processor object writes the same fields, so on a machine with several the last one read
// stands. Core counts are not added up.
bool CWmiData::GetWmiProcessorInfo(HardwareRecord* processor, uint32_t* error) {
  constexpr const char* kFn = "CWmiData::GetWmiProcessorInfo";
  WMI_QUERY_START(kFn, processor, kErrGeneral, L"SELECT * FROM Win32_Processor");
  // Returns false itself, so that `return fail(...)` logs, sets the error and leaves the method in
  // one statement.
  const auto fail = [&](const wchar_t* text) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"%s", text);
    *error = kErrGeneral;
    return false;
  };
  while (objects.Next()) {
    IWbemClassObject* object = objects.object;
    if (!TextInto(object, L"Manufacturer", processor->ProcessorManufacturer))
      return fail(L"ConvertWideCharToUTF8 failed for strManufacturer");
    LONG number = 0;
    if (NumberOf(object, L"MaxClockSpeed", &number)) {
      // Room for nine characters and the terminator; a clock of 3600 MHz is stored as the text
      // "3600".
      wchar_t speed[10] = {};
      std::swprintf(speed, 10, L"%ld", static_cast<long>(number));
      if (!ConvertWideCharToUTF8(speed, processor->ProcessorFrequency))
        return fail(L"ConvertWideCharToUTF8 failed for strFrequency");
    }
    if (!TextInto(object, L"Name", processor->ProcessorName)) return fail(L"ConvertWideCharToUTF8 failed for strName");
    // The record keeps 8 bits: 256 logical processors are stored as 0.
    if (NumberOf(object, L"NumberOfCores", &number)) processor->ProcessorCoreCount = static_cast<uint8_t>(number);
    if (NumberOf(object, L"NumberOfLogicalProcessors", &number))
      processor->ProcessorLogicalCoreCount = static_cast<uint8_t>(number);
    if (!TextInto(object, L"Version", processor->ProcessorVersion))
      return fail(L"ConvertWideCharToUTF8 failed for strVersion");
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

bool CWmiData::GetWmiMemorySlots(HardwareRecord* memory, uint32_t* error) {
  constexpr const char* kFn = "CWmiData::GetWmiMemorySlots";
  WMI_QUERY_START(kFn, memory, kErrGeneral, L"SELECT * FROM Win32_PhysicalMemory");
  while (objects.Next()) {
    IWbemClassObject* object = objects.object;
    // The slot is added before anything is read, so a module without a capacity or locator still
    // gets an entry. The list is not cleared first: a second call on the same record appends. The
    // reference below stays valid because nothing else is added in this turn.
    memory->vtMemorySlots.push_back(MemorySlot{});
    MemorySlot& slot = memory->vtMemorySlots.back();
    // A capacity of 0, unknown or out of range gives size 0: nothing reads the slots, so it is no
    // reason to fail the inventory.
    WmiValue value;
    // Capacity is a 64-bit number, which WMI delivers as decimal text: 16 GiB arrives as
    // "17179869184".
    if (value.Read(object, L"Capacity") && value.IsText()) {
      const std::wstring text = value.Text();
      wchar_t* end = nullptr;
      // wcstoull sets errno on overflow but never resets it, so an old value would look like a
      // failure. Text without digits leaves errno alone and is caught by end still pointing at the
      // start.
      errno = 0;
      const unsigned long long size = std::wcstoull(text.c_str(), &end, 10);
      if (errno == 0 && end != text.c_str()) slot.size = size;
    }
    if (slot.size == 0) INV_LOG(LOG_LEVEL_WARN, kFn, L"_wcstoi64() failed for MemorySlots->strName");
    if (!TextInto(object, L"DeviceLocator", slot.name)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for MemorySlots->strName");
      *error = kErrGeneral;
      return false;
    }
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

bool CWmiData::GetWmiVirtualMemory(uint64_t* virtualMemorySize, uint32_t* error) {
  constexpr const char* kFn = "CWmiData::GetWmiVirtualMemory";
  WMI_QUERY_START(kFn, virtualMemorySize, kErrNotReadyOther, L"SELECT * FROM Win32_OperatingSystem");
  *virtualMemorySize = 0;
  // WMI reports this size in kilobytes, as text. "33554432" gives 34359738368 bytes; without an
  // object or a value the result is 0 and the method still returns true.
  int64_t kilobytes = 0;
  while (objects.Next()) {
    WmiValue value;
    if (value.Read(objects.object, L"TotalVirtualMemorySize") && value.IsText())
      kilobytes = std::wcstoll(value.Text().c_str(), nullptr, 10);
  }
  *virtualMemorySize = static_cast<uint64_t>(kilobytes) * 1024;
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

// The first text that doesn't convert ends the query, so the model is not read after a failed
// manufacturer. A missing property is no failure.
bool CWmiData::GetWmiSystemHwInfo(HardwareRecord* system, uint32_t* error) {
  constexpr const char* kFn = "CWmiData::GetWmiSystemHwInfo";
  WMI_QUERY_START(kFn, system, kErrGeneral, L"SELECT * FROM Win32_ComputerSystem");
  while (objects.Next()) {
    if (!TextInto(objects.object, L"Manufacturer", system->strSystemManufacturer)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for strSystemManufacturer");
      *error = kErrGeneral;
      return false;
    }
    INV_LOGA(LOG_LEVEL_DEBUG, kFn, "System Manufacturer : %s", system->strSystemManufacturer.c_str());
    if (!TextInto(objects.object, L"Model", system->strSystemModel)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for strSystemModel");
      *error = kErrGeneral;
      return false;
    }
    INV_LOGA(LOG_LEVEL_DEBUG, kFn, "System Model : %s", system->strSystemModel.c_str());
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

// Unlike the other queries it carries on after a failed conversion, to fill as many fields as it
// can. The result is then false and *error holds the number of the last failure, not the first.
bool CWmiData::GetWmiBaseBoardHwInfo(HardwareRecord* system, uint32_t* error) {
  constexpr const char* kFn = "CWmiData::GetWmiBaseBoardHwInfo";
  WMI_QUERY_START(kFn, system, kErrNotReadyOther, L"SELECT * FROM Win32_BaseBoard");
  bool result = true;
  const auto failed = [&](const wchar_t* text, uint32_t number) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"%s", text);
    *error = number;
    result = false;
  };
  while (objects.Next()) {
    IWbemClassObject* object = objects.object;
    if (!TextInto(object, L"Caption", system->strMBoardName))
      failed(L"ConvertWideCharToUTF8 failed for Caption", kErrGeneral);
    if (!TextInto(object, L"SerialNumber", system->strMBoardSerial))
      failed(L"ConvertWideCharToUTF8 failed for strSerialNumber", kErrNotReadyOther);
    if (!TextInto(object, L"Manufacturer", system->strMBoardManufacturer))
      failed(L"ConvertWideCharToUTF8 failed for Manufacturer", kErrGeneral);
    WmiValue model;
    // Calls Get directly because WmiValue::Read gives false both for a null and for a failed read.
    // Only a Model that exists but is null is replaced by Product; after a failed Get, TextInto
    // leaves the field alone.
    const HRESULT got = object->Get(L"Model", 0, &model.v, nullptr, nullptr);
    const wchar_t* source = SUCCEEDED(got) && model.v.vt == VT_NULL ? L"Product" : L"Model";
    if (!TextInto(object, source, system->strMBoardModel))
      failed(L"ConvertWideCharToUTF8 failed for strSystemModel", kErrGeneral);
  }
  INV_LOG(LOG_LEVEL_ERROR, kFn, L"Exit.");
  return result;
}

}  // namespace inventory
