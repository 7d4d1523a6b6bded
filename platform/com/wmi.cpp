// The WMI stand-in: the locator class, a namespace's services, the WQL subset, query enumeration
// and class objects over the providers of wmiprovider.h.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <condition_variable>
#include <cwctype>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/textconv.h"
#include "platform/com/object.h"
#include "platform/com/safearray.h"
#include "platform/com/wmiprovider.h"

extern "C" {
// Identifiers of this layer's own ("wbem" in the first field).
const CLSID CLSID_WbemLocator = {0x7762656D, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_IWbemLocator = {0x7762656D, 0x0010, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}};
const IID IID_IWbemServices = {0x7762656D, 0x0011, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11}};
const IID IID_IEnumWbemClassObject = {0x7762656D, 0x0012, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12}};
const IID IID_IWbemClassObject = {0x7762656D, 0x0013, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x13}};
}  // extern "C"

COM_INTERFACE_ID(IWbemLocator, IID_IWbemLocator)
COM_INTERFACE_ID(IWbemServices, IID_IWbemServices)
COM_INTERFACE_ID(IEnumWbemClassObject, IID_IEnumWbemClassObject)
COM_INTERFACE_ID(IWbemClassObject, IID_IWbemClassObject)

namespace plat::wmi {

namespace {

// Converts one wchar_t at a time, so the result has the length of the input. `towupper` follows
// the process's C locale, which decides how letters beyond ASCII compare.
std::wstring Upper(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return out;
}

bool Same(std::wstring_view a, std::wstring_view b) { return a.size() == b.size() && Upper(a) == Upper(b); }

// Starts a value that is present rather than null. The factories below fill in the one member that
// goes with `type`; Matches and ToVariant pick the member to read from the type alone, so the two
// must agree.
Value Make(CIMTYPE type) {
  Value v;
  v.type = type;
  v.null = false;
  return v;
}

// --- providers ------------------------------------------------------------------------------------

struct Registry {
  // Guards `classes`. It is held for lookups and changes but not while a provider runs, so a slow
  // provider does not block other connections or registrations.
  std::mutex mutex;
  std::map<std::pair<std::wstring, std::wstring>, ClassProvider> classes;  // (namespace, class), upper-cased
};

// Built on first use, so another file's static initialisers can register providers whatever order
// the files are initialised in.
Registry& Providers() {
  static auto* registry = new Registry();  // never destroyed: queries may run while the process ends
  return *registry;
}

// "\\.\ROOT\WMI", "//localhost/root/wmi" and "ROOT\WMI" all name ROOT\WMI; empty for another machine.
std::wstring LocalNamespace(std::wstring_view resource) {
  std::wstring text(resource);
  std::replace(text.begin(), text.end(), L'/', L'\\');
  // For "\\.\ROOT\WMI" the search from index 2 finds the backslash at index 3. The server is then
  // the one character "." and erasing four characters leaves "ROOT\WMI".
  if (text.rfind(L"\\\\", 0) == 0) {
    const size_t end = text.find(L'\\', 2);
    if (end == std::wstring::npos) return L"";
    const std::wstring server = Upper(text.substr(2, end - 2));
    if (server != L"." && server != L"LOCALHOST") return L"";
    text.erase(0, end + 1);
  }
  return Upper(text);
}

// Keys sort by namespace first, so `lower_bound` lands on the first class of this namespace if it
// has one. A namespace exists just as long as some class is registered in it; there is no separate
// list. The argument must already be upper-cased.
bool NamespaceExists(const std::wstring& upperNamespace) {
  Registry& r = Providers();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.classes.lower_bound({upperNamespace, L""});
  return it != r.classes.end() && it->first.first == upperNamespace;
}

// Returns a copy, so a query goes on with the provider it found even if SetProvider replaces or
// removes it meanwhile. An unknown class gives a default ClassProvider, which ExecQuery recognises
// by its unset `provider`.
ClassProvider FindProvider(const std::wstring& upperNamespace, std::wstring_view className) {
  Registry& r = Providers();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.classes.find({upperNamespace, Upper(className)});
  return it == r.classes.end() ? ClassProvider() : it->second;
}

// --- the WQL subset -------------------------------------------------------------------------------

class Lexer {
 public:
  // Keeps a view and copies nothing: the query text must outlive the lexer.
  explicit Lexer(std::wstring_view text) : text_(text) {}

  void SkipBlanks() {
    while (at_ < text_.size() && std::iswspace(static_cast<wint_t>(text_[at_]))) ++at_;
  }
  bool End() {
    SkipBlanks();
    return at_ == text_.size();
  }
  // Consumes the character just when it matches. Blanks before it are skipped either way, which
  // does no harm because the other readers skip them too.
  bool Symbol(wchar_t c) {
    SkipBlanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Reads a run of letters, digits and underscores. On false the position may already be past the
  // run, as with "1abc", so a caller that wants to try something else must restore it, as Keyword
  // does.
  bool Word(std::wstring& word) {
    SkipBlanks();
    const size_t start = at_;
    while (at_ < text_.size() && (std::iswalnum(static_cast<wint_t>(text_[at_])) || text_[at_] == L'_')) ++at_;
    word.assign(text_.substr(start, at_ - start));
    return !word.empty() && !std::iswdigit(static_cast<wint_t>(word[0]));
  }
  // Compares a whole word, so "FROMAGE" is not taken for FROM. On a mismatch the position goes
  // back, which lets ParseQuery and Literal test for optional keywords without losing input.
  bool Keyword(const wchar_t* keyword) {
    const size_t saved = at_;
    std::wstring word;
    if (Word(word) && Same(word, keyword)) return true;
    at_ = saved;
    return false;
  }
  // Reads a quoted text, a boolean or a whole number, tried in that order. On false the position
  // is unspecified and the query has to be given up.
  bool Literal(Value& value) {
    SkipBlanks();
    if (at_ >= text_.size()) return false;
    const wchar_t quote = text_[at_];
    if (quote == L'\'' || quote == L'"') {
      std::wstring text;
      for (++at_; at_ < text_.size(); ++at_) {
        wchar_t c = text_[at_];
        if (c == quote) {
          ++at_;
          value = Value::Text(std::move(text));
          return true;
        }
        // Tested after the closing quote, and the escaped character goes straight into the text.
        // So 'a\'b' yields a'b instead of ending at the second quote. A backslash as the very last
        // character is an unfinished literal.
        if (c == L'\\') {
          if (++at_ == text_.size()) return false;
          c = text_[at_];
        }
        text.push_back(c);
      }
      return false;  // no closing quote
    }
    if (Keyword(L"TRUE") || Keyword(L"FALSE")) {
      // Keyword leaves the position just behind the word, so the last two letters tell which one
      // it was: "UE" for TRUE, "SE" for FALSE.
      value = Value::Bool(std::towupper(static_cast<wint_t>(text_[at_ - 1])) == L'E' &&
                          std::towupper(static_cast<wint_t>(text_[at_ - 2])) == L'U');
      return true;
    }
    const size_t start = at_;
    if (text_[at_] == L'-') ++at_;
    while (at_ < text_.size() && std::iswdigit(static_cast<wint_t>(text_[at_]))) ++at_;
    const std::wstring digits(text_.substr(start, at_ - start));
    if (digits.empty() || digits == L"-") return false;
    // `wcstoll` sets errno on overflow but does not reset it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const long long number = std::wcstoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    // Going through the number normalises the spelling: 007 is stored as the text "7" and -0 as
    // "0", which is what Matches compares. An unquoted literal must fit a signed 64-bit integer;
    // 9223372036854775808 is one too large and makes the query invalid.
    value = Value::SInt64(number);
    return true;
  }

 private:
  std::wstring_view text_;
  size_t at_ = 0;
};

// Whether a row's property equals a condition's literal: texts without regard to case, numbers and
// booleans by value; null and array values never match.
bool Matches(const Row& row, const Condition& condition) {
  const Property* p = row.Find(condition.property);
  // The array flag has to be ruled out before the switch, because a flagged type equals none of
  // the cases and would fall into the default, which compares `number`.
  if (p == nullptr || p->value.null || (p->value.type & CIM_FLAG_ARRAY)) return false;
  const Value& want = condition.value;
  const Value& have = p->value;
  switch (have.type) {
    case CIM_STRING:
    case CIM_DATETIME:
      return want.type == CIM_STRING && Same(have.text, want.text);
    case CIM_SINT64:
    case CIM_UINT64:
      // 64-bit values are kept as decimal text, so they match a number or a quoted text. The
      // quoted form is compared as written: 05 matches a stored 5, '05' does not. Unsigned values
      // above the signed range can be matched in the quoted form.
      return want.type == CIM_SINT64 ? have.text == want.text : want.type == CIM_STRING && have.text == want.text;
    case CIM_BOOLEAN:
      return want.type == CIM_BOOLEAN && have.number == want.number;
    case CIM_OBJECT:
      return false;
    default:
      // The smaller integers keep their value in `number`. The literal holds its digits as text,
      // so the number is turned into text for the comparison; a quoted '5' does not match here.
      return want.type == CIM_SINT64 && std::to_wstring(have.number) == want.text;
  }
}

// Whether a row passes the WHERE clause: any one condition (they are joined by OR).
bool Matches(const Row& row, const Query& query) {
  // Needed because `any_of` over no conditions is false, which would drop every row of a query
  // without WHERE.
  if (query.where.empty()) return true;
  return std::any_of(query.where.begin(), query.where.end(),
                     [&row](const Condition& condition) { return Matches(row, condition); });
}

// --- the objects ----------------------------------------------------------------------------------

// A variant holding a row's value, as WMI hands each CIM type out.
HRESULT ToVariant(const Value& value, VARIANT* out);

// A read-only view of one row. It shares ownership of the row and of the list of selected names,
// so it stays usable after the enumerator and the services object are released.
class ClassObject final : public com::Object<IWbemClassObject> {
 public:
  ClassObject(std::shared_ptr<const Row> row, std::shared_ptr<const std::vector<std::wstring>> selected)
      : row_(std::move(row)), selected_(std::move(selected)) {}

  HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
    if (name == nullptr || flags != 0) return WBEM_E_INVALID_PARAMETER;
    // Done before the lookup, so a caller may VariantClear the variant even after
    // WBEM_E_NOT_FOUND. VariantInit does not free earlier contents: a variant reused between calls
    // must be cleared by the caller first. When the parameter check above fails, the variant is
    // left untouched.
    if (value) VariantInit(value);
    if (flavor) *flavor = WBEM_FLAVOR_ORIGIN_LOCAL;
    // Answered before the selection is consulted, so the class name can be read even if the query
    // did not list it.
    if (Same(name, L"__CLASS")) {
      if (type) *type = CIM_STRING;
      return value ? ToVariant(Value::Text(row_->className), value) : WBEM_S_NO_ERROR;
    }
    const Property* p = row_->Find(name);
    // A property that exists but was not selected looks the same to the caller as one that does
    // not exist.
    if (p == nullptr || !Selected(name)) return WBEM_E_NOT_FOUND;
    if (type) *type = p->value.type;
    return value ? ToVariant(p->value, value) : WBEM_S_NO_ERROR;
  }

 private:
  bool Selected(std::wstring_view name) const {
    // No list (embedded objects) and a list without names (SELECT *) both mean that all properties
    // are visible.
    if (!selected_ || selected_->empty()) return true;
    return std::any_of(selected_->begin(), selected_->end(), [&](const std::wstring& s) { return Same(s, name); });
  }

  std::shared_ptr<const Row> row_;
  std::shared_ptr<const std::vector<std::wstring>> selected_;
};

// Sets `vt` only once the content is in place, so on failure the variant stays VT_EMPTY and
// clearing it frees nothing. On success the caller owns the content and releases it with
// VariantClear.
HRESULT ToVariant(const Value& value, VARIANT* out) {
  VariantInit(out);
  if (value.null) {
    out->vt = VT_NULL;
    return WBEM_S_NO_ERROR;
  }
  // Byte arrays are built from `bytes`; an array of another element type is handed out as texts
  // from `texts`.
  if (value.type & CIM_FLAG_ARRAY) {
    const CIMTYPE element = value.type & ~CIM_FLAG_ARRAY;
    if (element == CIM_UINT8) {
      SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(value.bytes.size()));
      if (array == nullptr) return WBEM_E_OUT_OF_MEMORY;
      for (LONG i = 0; i < static_cast<LONG>(value.bytes.size()); ++i) {
        BYTE b = value.bytes[static_cast<size_t>(i)];
        SafeArrayPutElement(array, &i, &b);
      }
      out->vt = VT_ARRAY | VT_UI1;
      out->parray = array;
      return WBEM_S_NO_ERROR;
    }
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(value.texts.size()));
    if (array == nullptr) return WBEM_E_OUT_OF_MEMORY;
    for (LONG i = 0; i < static_cast<LONG>(value.texts.size()); ++i) {
      BSTR text = SysAllocString(value.texts[static_cast<size_t>(i)].c_str());
      // For a BSTR element the string itself is passed, whereas the byte loop above passes the
      // address of its element. Since the array copies the text, the local string is freed whether
      // or not the call worked.
      const HRESULT hr = SafeArrayPutElement(array, &i, text);  // the array keeps a copy
      SysFreeString(text);
      if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return WBEM_E_OUT_OF_MEMORY;
      }
    }
    out->vt = VT_ARRAY | VT_BSTR;
    out->parray = array;
    return WBEM_S_NO_ERROR;
  }
  switch (value.type) {
    case CIM_STRING:
    case CIM_DATETIME:
    case CIM_SINT64:
    case CIM_UINT64:
      out->bstrVal = SysAllocString(value.text.c_str());
      if (out->bstrVal == nullptr) return WBEM_E_OUT_OF_MEMORY;
      out->vt = VT_BSTR;
      return WBEM_S_NO_ERROR;
    case CIM_BOOLEAN:
      out->vt = VT_BOOL;
      // VARIANT_TRUE is -1, so the stored 1 must be mapped rather than copied.
      out->boolVal = value.number ? VARIANT_TRUE : VARIANT_FALSE;
      return WBEM_S_NO_ERROR;
    case CIM_UINT8:
      out->vt = VT_UI1;
      out->bVal = static_cast<BYTE>(value.number);
      return WBEM_S_NO_ERROR;
    // VT_I2 carries signed 8-bit values too, so a caller has to look at the CIM type from Get to
    // tell the two apart.
    case CIM_SINT16:
    case CIM_SINT8:
      out->vt = VT_I2;
      out->iVal = static_cast<SHORT>(value.number);
      return WBEM_S_NO_ERROR;
    case CIM_OBJECT: {
      IWbemClassObject* object = nullptr;
      // A null embedded object never gets here, as Value::Object marks it null and it left as
      // VT_NULL above. The new object has no selection list, so all its properties can be read.
      // Its reference passes to the variant.
      const HRESULT hr = com::CreateObject<ClassObject>(IID_IWbemClassObject, reinterpret_cast<void**>(&object),
                                                        value.object, nullptr);
      if (FAILED(hr)) return hr;
      out->vt = VT_UNKNOWN;
      out->punkVal = object;
      return WBEM_S_NO_ERROR;
    }
    default:  // 32-bit and 16-bit unsigned numbers travel as VT_I4
      out->vt = VT_I4;
      // Keeps the bit pattern: an unsigned 4294967295 arrives as -1 in `lVal`, and reading `ulVal`
      // gives the original number back.
      out->lVal = static_cast<LONG>(value.number);
      return WBEM_S_NO_ERROR;
  }
}

// A query's rows, gathered by the provider on the worker or on the caller's thread.
struct Results {
  // Guards the members below. `done` goes from false to true once, and `hr` and `rows` do not
  // change afterwards.
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  HRESULT hr = WBEM_S_NO_ERROR;
  std::vector<std::shared_ptr<const Row>> rows;

  // Runs the provider and the filter without the lock and takes it just to publish the outcome, so
  // a Next with a time-out can still give up while the provider is busy. The filter sees whole
  // rows, so WHERE may name a property that SELECT leaves out.
  void Gather(const Provider& provider, const Query& query) {
    std::vector<Row> all;
    HRESULT result = WBEM_E_FAILED;
    try {
      result = provider(all);
    } catch (const std::bad_alloc&) {
      result = WBEM_E_OUT_OF_MEMORY;
    } catch (...) {
      result = WBEM_E_FAILED;  // nothing a provider throws may end the process or reach the caller
    }
    std::vector<std::shared_ptr<const Row>> kept;
    if (SUCCEEDED(result)) {
      for (Row& row : all) {
        if (Matches(row, query)) kept.push_back(std::make_shared<const Row>(std::move(row)));
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Any success code of the provider becomes WBEM_S_NO_ERROR; on failure `rows` stays empty,
    // whatever the provider had added.
    hr = FAILED(result) ? result : WBEM_S_NO_ERROR;
    rows = std::move(kept);
    // Set under the mutex together with the data, so a waiter that sees it also sees `hr` and
    // `rows`, and cannot miss the wake-up between its test and its wait.
    done = true;
    ready.notify_all();
  }
};

// The one thread of the process that gathers semi-synchronous queries, as the service that answers
// them would: a provider that hangs holds up later queries too, and their callers' waits run out.
class Worker {
 public:
  // Hands a job to the shared thread and returns without waiting for it. The static mutex keeps
  // two first callers from each creating a worker.
  static void Post(std::function<void()> job) {
    static std::mutex mutex;
    static Worker* worker = nullptr;  // never destroyed: its thread runs to the end of the process
    std::lock_guard<std::mutex> lock(mutex);
    // After a fork the child inherits the pointer but not the thread behind it, and jobs queued
    // there would never run. The differing process id reveals this.
    if (worker == nullptr || worker->pid_ != getpid()) {
      worker = new Worker();  // a forked child has no thread of its parent's: it gets one of its own
    }
    worker->Queue(std::move(job));
  }

 private:
  Worker() : pid_(getpid()) {
    // Started in the constructor body, when all members are already initialised, since Run uses
    // them at once. Detaching is possible because the worker is never deleted.
    std::thread([this] { Run(); }).detach();
  }

  void Queue(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
  }

  // Takes jobs in the order they were posted, one at a time. The job is moved out and run after
  // the lock is released, so Post does not wait for a running job. An exception leaving a job
  // would end the process.
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  pid_t pid_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

// A cursor over shared Results. It can exist before the rows do; Next is where a caller waits for
// them and learns of a provider's failure.
class Enumerator final : public com::Object<IEnumWbemClassObject> {
 public:
  Enumerator(std::shared_ptr<Results> results, std::shared_ptr<const std::vector<std::wstring>> selected,
             bool forwardOnly)
      : results_(std::move(results)), selected_(std::move(selected)), forwardOnly_(forwardOnly) {}

  // Hands out rows from the cursor on. With three rows and a count of 2, the first call gives two
  // objects and WBEM_S_NO_ERROR, the second gives one and WBEM_S_FALSE, and later calls give none
  // and WBEM_S_FALSE. The caller owns a reference to each object returned.
  HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    if (objects == nullptr || returned == nullptr || (timeout < 0 && timeout != static_cast<LONG>(WBEM_INFINITE))) {
      return WBEM_E_INVALID_PARAMETER;
    }
    *returned = 0;
    std::unique_lock<std::mutex> lock(results_->mutex);
    auto done = [this] { return results_->done; };
    // After the check above, a negative time-out can only be WBEM_INFINITE, which is -1 as a LONG.
    // A time-out of 0 tests `done` without waiting.
    if (timeout < 0) {
      results_->ready.wait(lock, done);
    } else if (!results_->ready.wait_for(lock, std::chrono::milliseconds(timeout), done)) {
      return WBEM_S_TIMEDOUT;
    }
    if (FAILED(results_->hr)) return results_->hr;
    // Guards the cursor against a concurrent Next or Reset. It is taken after the results' mutex;
    // Reset takes this one alone, so the two cannot deadlock.
    std::lock_guard<std::mutex> own(mutex_);
    while (*returned < count && next_ < results_->rows.size()) {
      const HRESULT hr = com::CreateObject<ClassObject>(
          IID_IWbemClassObject, reinterpret_cast<void**>(&objects[*returned]), results_->rows[next_], selected_);
      if (FAILED(hr)) return hr;
      ++next_;
      ++*returned;
    }
    return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

  HRESULT Reset() override {
    if (forwardOnly_) return WBEM_E_INVALID_OPERATION;
    // Rewinds the cursor without running the provider again: the same gathered rows are handed out
    // once more.
    std::lock_guard<std::mutex> own(mutex_);
    next_ = 0;
    return WBEM_S_NO_ERROR;
  }

 private:
  std::shared_ptr<Results> results_;
  std::shared_ptr<const std::vector<std::wstring>> selected_;
  bool forwardOnly_;
  std::mutex mutex_;
  size_t next_ = 0;
};

class Services final : public com::Object<IWbemServices> {
 public:
  explicit Services(std::wstring nameSpace) : namespace_(std::move(nameSpace)) {}

  HRESULT ExecQuery(BSTR language, BSTR text, LONG flags, IWbemContext*, IEnumWbemClassObject** out) override {
    if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    if (language == nullptr || text == nullptr) return WBEM_E_INVALID_PARAMETER;
    if (!Same(std::wstring_view(language, SysStringLen(language)), L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    // Shared rather than local, because a job on the worker may still read it after this call has
    // returned.
    auto query = std::make_shared<Query>();
    HRESULT hr = ParseQuery(std::wstring_view(text, SysStringLen(text)), *query);
    if (FAILED(hr)) return hr;
    ClassProvider found = FindProvider(namespace_, query->className);
    if (!found.provider) return WBEM_E_INVALID_CLASS;
    auto results = std::make_shared<Results>();
    // Both conditions are needed for the background: a provider not marked kAfterAWait is run
    // right here even when the caller asked to return immediately.
    if ((flags & WBEM_FLAG_RETURN_IMMEDIATELY) && found.answers == Answers::kAfterAWait) {
      // The job holds its own references to the results and the query, so releasing the enumerator
      // early does not pull them away from a running provider.
      Worker::Post([results, provider = std::move(found.provider), query] { results->Gather(provider, *query); });
    } else {
      results->Gather(found.provider, *query);
      // Without the flag a provider's failure is reported by this call. With it the call succeeds,
      // and the failure comes out of Next, even if the rows were gathered here.
      if (!(flags & WBEM_FLAG_RETURN_IMMEDIATELY) && FAILED(results->hr)) return results->hr;
    }
    auto selected = std::make_shared<const std::vector<std::wstring>>(query->selected);
    return com::CreateObject<Enumerator>(IID_IEnumWbemClassObject, reinterpret_cast<void**>(out), results, selected,
                                         (flags & WBEM_FLAG_FORWARD_ONLY) != 0);
  }

 private:
  std::wstring namespace_;  // upper-cased
};

class Locator final : public com::Object<IWbemLocator> {
 public:
  HRESULT ConnectServer(BSTR resource, BSTR user, BSTR password, BSTR, LONG, BSTR, IWbemContext*,
                        IWbemServices** services) override {
    if (services == nullptr || resource == nullptr) return WBEM_E_INVALID_PARAMETER;
    *services = nullptr;
    // SysStringLen gives 0 for a null BSTR, so null and zero-length credentials both count as none
    // given.
    if (SysStringLen(user) != 0 || SysStringLen(password) != 0) return WBEM_E_LOCAL_CREDENTIALS;
    const std::wstring nameSpace = LocalNamespace(std::wstring_view(resource, SysStringLen(resource)));
    if (nameSpace.empty() || !NamespaceExists(nameSpace)) return WBEM_E_INVALID_NAMESPACE;
    return com::CreateObject<Services>(IID_IWbemServices, reinterpret_cast<void**>(services), nameSpace);
  }
};

// Objects of one file are constructed in the order of their definitions, so the factory must stay
// above the registration that receives its address.
com::ClassFactory<Locator> locatorFactory;
const com::ClassRegistration locatorClass(CLSID_WbemLocator, &locatorFactory);

}  // namespace

// --- values, rows and the registry ----------------------------------------------------------------

Value Value::Null(CIMTYPE type) {
  Value v;
  v.type = type;
  return v;
}
Value Value::Text(std::wstring text) {
  Value v = Make(CIM_STRING);
  v.text = std::move(text);
  return v;
}
Value Value::Int32(int32_t number) {
  Value v = Make(CIM_SINT32);
  v.number = number;
  return v;
}
Value Value::UInt32(uint32_t number) {
  Value v = Make(CIM_UINT32);
  v.number = number;
  return v;
}
Value Value::Bool(bool value) {
  Value v = Make(CIM_BOOLEAN);
  v.number = value ? 1 : 0;
  return v;
}
// Stored as decimal text, the form in which 64-bit integers are handed out and compared.
Value Value::UInt64(uint64_t number) {
  Value v = Make(CIM_UINT64);
  v.text = std::to_wstring(number);
  return v;
}
Value Value::SInt64(int64_t number) {
  Value v = Make(CIM_SINT64);
  v.text = std::to_wstring(number);
  return v;
}
// The text is taken as it is; its format is not checked here.
Value Value::DateTime(std::wstring text) {
  Value v = Make(CIM_DATETIME);
  v.text = std::move(text);
  return v;
}
Value Value::Texts(std::vector<std::wstring> texts) {
  Value v = Make(CIM_STRING | CIM_FLAG_ARRAY);
  v.texts = std::move(texts);
  return v;
}
Value Value::Bytes(std::vector<uint8_t> bytes) {
  Value v = Make(CIM_UINT8 | CIM_FLAG_ARRAY);
  v.bytes = std::move(bytes);
  return v;
}
Value Value::Object(std::shared_ptr<const Row> row) {
  Value v = Make(CIM_OBJECT);
  // Must be read before the next line moves `row` away, which leaves it null.
  v.null = row == nullptr;
  v.object = std::move(row);
  return v;
}

// If a name occurs twice, the first one wins. The pointer refers into the row's own list and is
// valid while the row exists and that list is not changed.
const Property* Row::Find(std::wstring_view name) const {
  for (const Property& p : properties) {
    if (Same(p.name, name)) return &p;
  }
  return nullptr;
}

// Installs a provider and returns the one it replaces; a ClassProvider without a callable just
// removes the class. The namespace is merely upper-cased, so it must be given in the plain form
// "ROOT\WMI": with a server prefix or forward slashes it would not match what ConnectServer looks
// up.
ClassProvider SetProvider(std::wstring_view nameSpace, std::wstring_view className, ClassProvider provider) {
  Registry& r = Providers();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto key = std::make_pair(Upper(nameSpace), Upper(className));
  ClassProvider previous;
  auto it = r.classes.find(key);
  if (it != r.classes.end()) {
    previous = std::move(it->second);
    r.classes.erase(it);
  }
  // `emplace` does not overwrite an existing key, hence the erase above.
  if (provider.provider) r.classes.emplace(key, std::move(provider));
  return previous;
}

ScopedProvider::ScopedProvider(std::wstring nameSpace, std::wstring className, Provider provider, Answers answers)
    : nameSpace_(std::move(nameSpace)), className_(std::move(className)) {
  previous_ = SetProvider(nameSpace_, className_, ClassProvider{std::move(provider), answers});
}

// Puts back what was there before, or removes the class if there was nothing. Nested overrides of
// one class must therefore end in reverse order. A query already started keeps its copy of the
// provider, so what that refers to may be needed after this point.
ScopedProvider::~ScopedProvider() { SetProvider(nameSpace_, className_, std::move(previous_)); }

// Reads the text in one pass. "SELECT a, b FROM C WHERE x = 1 OR y = 'z'" gives two selected
// names, the class C and two conditions; "*" leaves `selected` empty. Whether the class exists is
// for ExecQuery to find out. On failure `query` may be partly filled.
HRESULT ParseQuery(std::wstring_view text, Query& query) {
  query = Query();
  Lexer lex(text);
  if (!lex.Keyword(L"SELECT")) return WBEM_E_INVALID_QUERY;
  if (!lex.Symbol(L'*')) {
    do {
      std::wstring name;
      // FROM is refused as a name so that a missing one, as in "SELECT a, FROM C", is reported
      // instead of being read as a property.
      if (!lex.Word(name) || Same(name, L"FROM")) return WBEM_E_INVALID_QUERY;
      query.selected.push_back(std::move(name));
    } while (lex.Symbol(L','));
  }
  if (!lex.Keyword(L"FROM") || !lex.Word(query.className)) return WBEM_E_INVALID_QUERY;
  if (lex.Keyword(L"WHERE")) {
    do {
      Condition condition;
      if (!lex.Word(condition.property) || !lex.Symbol(L'=') || !lex.Literal(condition.value)) {
        return WBEM_E_INVALID_QUERY;
      }
      query.where.push_back(std::move(condition));
    } while (lex.Keyword(L"OR"));
  }
  // Anything left over makes the query invalid. In "WHERE a = 1 AND b = 2" the loop stops at AND,
  // which is therefore rejected rather than ignored.
  return lex.End() ? WBEM_S_NO_ERROR : WBEM_E_INVALID_QUERY;
}

}  // namespace plat::wmi
