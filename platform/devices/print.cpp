// EnumPrintersW (winspool.h): the fixture's printers, else the queues of the CUPS scheduler.
#include <cups/cups.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "platform/base/textconv.h"
#include "platform/devices/devtree.h"
#include "platform/devices/winspool.h"

namespace {

constexpr DWORD kInvalidLevel = 124;  // ERROR_INVALID_LEVEL
// The limit is in milliseconds and goes to httpConnect2, so it bounds the wait for a connection,
// not the request that follows.
constexpr int kConnectMs = 3000;      // a scheduler that does not answer by then has no printers for us

// FixturePrinters and SchedulerPrinters both fill this form, so EnumPrintersW can lay out its
// answer without knowing the source. A text the source lacks is empty.
struct Printer {
  std::wstring name;
  std::wstring location;
  std::wstring comment;
  std::wstring driver;
  std::wstring port;
};

// A false return can leave the entries before the bad one in the vector; EnumPrintersW then fails
// without using them. An empty array is valid: it means no printers, and the scheduler is not
// asked.
bool FixturePrinters(const std::string& text, std::vector<Printer>& printers) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isArray()) return false;
  for (const Json::Value& v : root) {
    // The object test must come first, because JsonCpp allows lookup by member name on objects and
    // nulls only. Just the name is required: a missing member reads as null, whose text is empty.
    if (!v.isObject() || !v["name"].isString()) return false;
    printers.push_back({plat::Utf8ToWideLossy(v["name"].asString()), plat::Utf8ToWideLossy(v["location"].asString()),
                        plat::Utf8ToWideLossy(v["comment"].asString()), plat::Utf8ToWideLossy(v["driver"].asString()),
                        plat::Utf8ToWideLossy(v["port"].asString())});
  }
  return true;
}

// Takes the first value of the attribute. ippGetString gives null for a value that is not text,
// which becomes an empty string here.
std::wstring Attribute(ipp_attribute_t* a) {
  const char* text = a == nullptr ? nullptr : ippGetString(a, 0, nullptr);
  return text == nullptr ? std::wstring() : plat::Utf8ToWideLossy(text);
}

// The scheduler's queues, asked over IPP; none when no scheduler answers.
std::vector<Printer> SchedulerPrinters() {
  std::vector<Printer> printers;
  cupsSetServer(nullptr);  // the scheduler named now (CUPS_SERVER, the client configuration), not a kept one
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectMs, nullptr);
  if (http == nullptr) return printers;
  static const char* const kWanted[] = {"printer-name", "printer-location", "printer-info", "printer-make-and-model",
                                        "device-uri"};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(kWanted) / sizeof(kWanted[0])), nullptr, kWanted);
  // cupsDoRequest frees the request itself, so deleting it here would free it twice. The response
  // is ours and is deleted below.
  ipp_t* response = cupsDoRequest(http, request, "/");
  if (response != nullptr) {
    Printer current;
    bool open = false;
    for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr; a = ippNextAttribute(response)) {
      const char* name = ippGetName(a);
      // CUPS marks the border between two printer groups with a nameless attribute. Resetting the
      // record here keeps a queue without a location from inheriting the previous one's.
      if (name == nullptr) {  // a group separator ends one printer
        if (open && !current.name.empty()) printers.push_back(current);
        current = Printer();
        open = false;
        continue;
      }
      // The response opens with operation attributes such as the charset, which belong to no
      // printer.
      if (ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
      open = true;
      const std::string n = name;
      if (n == "printer-name") current.name = Attribute(a);
      if (n == "printer-location") current.location = Attribute(a);
      if (n == "printer-info") current.comment = Attribute(a);
      if (n == "printer-make-and-model") current.driver = Attribute(a);
      if (n == "device-uri") current.port = Attribute(a);
    }
    // No separator follows the last group, so without this the last queue, or a single one, would
    // be lost.
    if (open && !current.name.empty()) printers.push_back(current);
    ippDelete(response);
  }
  httpClose(http);
  return printers;
}

}  // namespace

// Callers usually call twice: first to learn the size through needed, then with a buffer that
// large. The list is gathered afresh on each call, so the size can change in between. The flags
// and the name do not filter the list.
extern "C" BOOL EnumPrintersW(DWORD, WCHAR*, DWORD level, BYTE* buffer, DWORD bufferBytes, DWORD* needed,
                              DWORD* returned) {
  if (needed == nullptr || returned == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *needed = 0;
  *returned = 0;
  if (level != 2) {
    SetLastError(kInvalidLevel);
    return FALSE;
  }
  std::vector<Printer> printers;
  if (const auto fixture = plat::devices::ReadFixture(plat::devices::kPrintersFixture)) {
    if (!FixturePrinters(*fixture, printers)) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
  } else {
    printers = SchedulerPrinters();
  }
  // The records first, then their texts.
  size_t size = printers.size() * sizeof(PRINTER_INFO_2W);
  for (const Printer& p : printers) {
    // The 5 counts the terminators and the 4 is "RAW" with its own. A printer named "Office" with
    // its other texts empty takes 6 + 5 + 4 = 15 characters. This sum must match what put writes
    // below.
    size += (p.name.size() + p.location.size() + p.comment.size() + p.driver.size() + p.port.size() + 5 +
             4) *  // five texts and "RAW", terminated
            sizeof(WCHAR);
  }
  *needed = static_cast<DWORD>(size);
  // With no printers a null buffer is fine too, and both counts stay 0.
  if (printers.empty()) return TRUE;
  if (buffer == nullptr || bufferBytes < size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memset(buffer, 0, size);
  auto* records = reinterpret_cast<PRINTER_INFO_2W*>(buffer);
  // The texts start right behind the last record. The record pointers lead into the caller's
  // buffer, so they hold as long as it does.
  auto* texts = reinterpret_cast<WCHAR*>(records + printers.size());
  // Copies a text with its terminator, moves the write position past it and returns where the copy
  // starts.
  auto put = [&texts](const std::wstring& text) {
    WCHAR* at = texts;
    std::wmemcpy(at, text.c_str(), text.size() + 1);
    texts += text.size() + 1;
    return at;
  };
  for (size_t i = 0; i < printers.size(); ++i) {
    PRINTER_INFO_2W& r = records[i];
    r.pPrinterName = put(printers[i].name);
    r.pLocation = put(printers[i].location);
    r.pComment = put(printers[i].comment);
    r.pDriverName = put(printers[i].driver);
    r.pPortName = put(printers[i].port);
    r.pDatatype = put(L"RAW");
    r.Attributes = 0x40;  // PRINTER_ATTRIBUTE_LOCAL
  }
  *returned = static_cast<DWORD>(printers.size());
  return TRUE;
}
