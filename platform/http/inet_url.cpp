// URL splitting and canonical forms.
#include <cctype>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

#include "platform/base/textconv.h"
#include "platform/http/wininet.h"

namespace {

// Returns FALSE so that a caller can set the error and leave in one statement.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The value 0 to 15 of a hex digit in either case, or -1, which Decode takes as "not an escape".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the view. In "a%4" the "%" has only one character after it, so
    // it is copied as plain text, as is the "%" of "%zz".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the "%". "%41b" gives "A" and goes on
        // at "b", and the decoded character is not looked at again, so "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

INTERNET_SCHEME SchemeOf(std::string_view scheme) {
  auto equals = [&scheme](const char* name) {
    // The view is not terminated at its end, so the sizes are compared first; that also keeps
    // "http" from matching the start of "https".
    return scheme.size() == std::strlen(name) && strncasecmp(scheme.data(), name, scheme.size()) == 0;
  };
  if (equals("http")) return INTERNET_SCHEME_HTTP;
  if (equals("https")) return INTERNET_SCHEME_HTTPS;
  if (equals("file")) return INTERNET_SCHEME_FILE;
  return INTERNET_SCHEME_UNKNOWN;
}

// Accepts the old URL spelling "C|" beside "C:"; FilePath turns the bar into a colon. The size
// test lets callers ask about any position, even one past the end.
bool IsDriveAt(std::string_view text, size_t at) {
  return text.size() >= at + 2 && std::isalpha(static_cast<unsigned char>(text[at])) != 0 &&
         (text[at + 1] == ':' || text[at + 1] == '|');
}

// The parts of a URL, as views into it.
struct UrlParts {
  // These views own nothing: the text given to SplitUrl must outlive them. A part the URL lacks
  // stays an empty view.
  std::string_view scheme, host, user, password, path, extra;
  INTERNET_SCHEME kind = INTERNET_SCHEME_UNKNOWN;
  INTERNET_PORT port = 0;
};

// Returns 0 or the error to report, and may have filled some parts before it fails. Nothing is
// decoded here, so an escaped "%2F" or "%40" cannot move a boundary between parts.
DWORD SplitUrl(std::string_view whole, bool wantExtra, UrlParts& p) {
  const size_t schemeEnd = whole.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0 ||
      whole.substr(0, schemeEnd).find_first_of("/?#") != std::string_view::npos) {
    return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
  }
  p.scheme = whole.substr(0, schemeEnd);
  p.kind = SchemeOf(p.scheme);
  if (p.kind == INTERNET_SCHEME_UNKNOWN) return ERROR_INTERNET_UNRECOGNIZED_SCHEME;

  const size_t authorityStart = schemeEnd + 3;
  if (p.kind == INTERNET_SCHEME_FILE) {
    // "file://C:/x" names a drive where a host would stand.
    size_t hostEnd = IsDriveAt(whole, authorityStart) ? authorityStart : whole.find('/', authorityStart);
    if (hostEnd == std::string_view::npos) hostEnd = whole.size();
    p.host = whole.substr(authorityStart, hostEnd - authorityStart);
    p.path = whole.substr(hostEnd);
    return p.path.empty() ? ERROR_INTERNET_INVALID_URL : 0;
  }
  size_t authorityEnd = whole.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = whole.size();
  std::string_view authority = whole.substr(authorityStart, authorityEnd - authorityStart);
  // The last "@" ends the user information, so a password may hold one: "u:p@q@host" gives the
  // user "u", the password "p@q" and the host "host".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const size_t colon = info.find(':');
    // Without a colon the count is npos, which takes the whole of the information as the user
    // name.
    p.user = info.substr(0, colon);
    if (colon != std::string_view::npos) p.password = info.substr(colon + 1);
    authority = authority.substr(at + 1);
  }
  p.host = authority;
  p.port = p.kind == INTERNET_SCHEME_HTTPS ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  const size_t bracket = authority.find(']');
  // In "[::1]:8080" the colons inside the brackets belong to the address, so the search for the
  // port starts at the closing bracket.
  const size_t colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
  if (colon != std::string_view::npos) {
    p.host = authority.substr(0, colon);
    const std::string_view digits = authority.substr(colon + 1);
    // At most five digits pass, which keeps stoul from throwing on an empty, non-numeric or
    // overflowing text; 65536 to 99999 are left for the range check after it.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return ERROR_INTERNET_INVALID_URL;
    }
    const unsigned long value = std::stoul(std::string(digits));
    if (value > 65535) return ERROR_INTERNET_INVALID_URL;
    p.port = static_cast<INTERNET_PORT>(value);
  }
  // The host is answered without brackets, so "[::1]" is reported as "::1". HostForUrl puts them
  // back when a request URL is built.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);

  p.path = whole.substr(authorityEnd);
  const size_t extraStart = p.path.find_first_of("?#");
  // When the caller does not want the extra part, the query and fragment stay on the path:
  // "/a?x=1" is then one piece instead of "/a" and "?x=1".
  if (wantExtra && extraStart != std::string_view::npos) {
    p.extra = p.path.substr(extraStart);
    p.path = p.path.substr(0, extraStart);
  }
  return 0;
}

// The path of a file URL as a Windows path: "/C:/dir/a.txt" is "C:\dir\a.txt", "/share/a.txt" of
// a host "\share\a.txt".
std::string FilePath(std::string path) {
  // The leading slash goes only when a drive follows it. This comes first, so that the drive
  // letter is at position 0 for the next test.
  if (path.size() >= 3 && path[0] == '/' && IsDriveAt(path, 1)) path.erase(0, 1);
  if (IsDriveAt(path, 0)) path[1] = ':';
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// A component as copied: decoded when asked, a file URL's path as a Windows path.
std::string ComponentText(std::string_view part, bool decode, bool filePath) {
  std::string text = decode ? Decode(part) : std::string(part);
  return filePath ? FilePath(std::move(text)) : text;
}

// Answers one component: as a pointer into the URL (null buffer, non-zero length), or copied into
// the caller's buffer (length in characters, terminator included on input; the text's length on
// output). A zero length means the component is not wanted.
bool Answer(const char* url, std::string_view part, bool decode, bool filePath, LPSTR& pointer, DWORD& length) {
  if (length == 0) return true;
  if (pointer == nullptr) {
    // A pointer answer shows the URL's own characters, neither decoded nor terminated; the length
    // alone marks where the part ends.
    pointer = const_cast<char*>(url) + (part.data() - url);
    length = static_cast<DWORD>(part.size());
    return true;
  }
  const std::string text = ComponentText(part, decode, filePath);
  // The host "localhost" needs a length of 10. With 9 the call fails and sets 10; with 10 it
  // copies the text and sets 9.
  if (text.size() + 1 > length) {
    length = static_cast<DWORD>(text.size() + 1);
    return false;
  }
  std::memcpy(pointer, text.c_str(), text.size() + 1);
  length = static_cast<DWORD>(text.size());
  return true;
}

// Characters of wide text that `bytes` of its UTF-8 form make (each lead byte starts one).
DWORD WideCount(std::string_view bytes) {
  DWORD n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: the two bytes C3 A9 add
  // one.
  for (unsigned char c : bytes) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The wide counterpart of Answer. The split was made on the UTF-8 copy, but a pointer answer must
// lie in the caller's wide URL, since the copy dies with the call. The position is therefore
// translated by counting the characters that come before the part.
bool AnswerW(const wchar_t* url, std::string_view narrowUrl, std::string_view part, bool decode, bool filePath,
             LPWSTR& pointer, DWORD& length) {
  if (length == 0) return true;
  if (pointer == nullptr) {
    pointer = const_cast<wchar_t*>(url) + WideCount(narrowUrl.substr(0, part.data() - narrowUrl.data()));
    length = WideCount(part);
    return true;
  }
  // Decoding works on the UTF-8 bytes before they are widened, so the two escapes of "%C3%A9" join
  // into one character.
  const std::wstring text = plat::Utf8ToWideLossy(ComponentText(part, decode, filePath));
  if (text.size() + 1 > length) {
    length = static_cast<DWORD>(text.size() + 1);
    return false;
  }
  std::wmemcpy(pointer, text.c_str(), text.size() + 1);
  length = static_cast<DWORD>(text.size());
  return true;
}

// Removes "." and ".." segments of a path, as a browser resolves them.
std::string RemoveDotSegments(const std::string& path) {
  std::string out;
  size_t pos = 0;
  while (pos < path.size()) {
    // The search starts past the segment's own slash, so each segment keeps its leading "/" and
    // the loop moves on every turn.
    size_t next = path.find('/', pos + 1);
    if (next == std::string::npos) next = path.size();
    const std::string segment = path.substr(pos, next - pos);  // begins with "/"
    if (segment == "/.") {
      if (next == path.size()) out += "/";
    } else if (segment == "/..") {
      const size_t cut = out.rfind('/');
      // Drops the last segment kept: "/a/b/../c" goes from "/a/b" to "/a" and ends as "/a/c". A
      // ".." with nothing before it leaves the result empty, so it cannot climb above the root.
      out.resize(cut == std::string::npos ? 0 : cut);
      // A final "." or ".." names a directory, so the slash is kept: "/a/b/.." is "/a/".
      if (next == path.size()) out += "/";
    } else {
      out += segment;
    }
    pos = next;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

extern "C" BOOL InternetCrackUrlA(LPCSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTSA c) {
  if (url == nullptr || c == nullptr || c->dwStructSize < sizeof(URL_COMPONENTSA)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // A given length is only an upper bound; a terminator before it ends the URL.
  const std::string_view whole(url, urlLength == 0 ? std::strlen(url) : strnlen(url, urlLength));
  UrlParts p;
  if (const DWORD error = SplitUrl(whole, c->dwExtraInfoLength != 0, p); error != 0) return Fail(error);
  const bool decode = (flags & ICU_DECODE) != 0;
  const bool file = p.kind == INTERNET_SCHEME_FILE;
  bool ok = Answer(url, p.scheme, false, false, c->lpszScheme, c->dwSchemeLength);
  // Each call stands to the left of "&& ok" so that it runs even after an earlier failure. One
  // failed call thus reports the needed length of every buffer that was too small.
  ok = Answer(url, p.host, decode, false, c->lpszHostName, c->dwHostNameLength) && ok;
  ok = Answer(url, p.user, decode, false, c->lpszUserName, c->dwUserNameLength) && ok;
  ok = Answer(url, p.password, decode, false, c->lpszPassword, c->dwPasswordLength) && ok;
  ok = Answer(url, p.path, decode, file, c->lpszUrlPath, c->dwUrlPathLength) && ok;
  ok = Answer(url, p.extra, decode, false, c->lpszExtraInfo, c->dwExtraInfoLength) && ok;
  if (!ok) return Fail(ERROR_INSUFFICIENT_BUFFER);
  // The scheme and port are written only once all the wanted parts have fitted.
  c->nScheme = p.kind;
  c->nPort = p.port;
  return TRUE;
}

extern "C" BOOL InternetCrackUrlW(LPCWSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTSW c) {
  if (url == nullptr || c == nullptr || c->dwStructSize < sizeof(URL_COMPONENTSW)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const std::wstring_view wide(url, urlLength == 0 ? std::wcslen(url) : wcsnlen(url, urlLength));
  // The parts are views into this string, so it must live until the last AnswerW call.
  const std::string narrow = plat::WideToUtf8Lossy(wide);
  UrlParts p;
  if (const DWORD error = SplitUrl(narrow, c->dwExtraInfoLength != 0, p); error != 0) return Fail(error);
  const bool decode = (flags & ICU_DECODE) != 0;
  const bool file = p.kind == INTERNET_SCHEME_FILE;
  bool ok = AnswerW(url, narrow, p.scheme, false, false, c->lpszScheme, c->dwSchemeLength);
  ok = AnswerW(url, narrow, p.host, decode, false, c->lpszHostName, c->dwHostNameLength) && ok;
  ok = AnswerW(url, narrow, p.user, decode, false, c->lpszUserName, c->dwUserNameLength) && ok;
  ok = AnswerW(url, narrow, p.password, decode, false, c->lpszPassword, c->dwPasswordLength) && ok;
  ok = AnswerW(url, narrow, p.path, decode, file, c->lpszUrlPath, c->dwUrlPathLength) && ok;
  ok = AnswerW(url, narrow, p.extra, decode, false, c->lpszExtraInfo, c->dwExtraInfoLength) && ok;
  if (!ok) return Fail(ERROR_INSUFFICIENT_BUFFER);
  c->nScheme = p.kind;
  c->nPort = p.port;
  return TRUE;
}

namespace {

// A local path as a file URL: "C:\dir\a.txt" is "file:///C:/dir/a.txt", "\\server\share\a.txt"
// "file://server/share/a.txt". Other texts are left as they are.
std::string LocalPathAsUrl(std::string text) {
  // A slash must follow the drive: "C:a.txt" is left alone, and Canonicalize then refuses it for
  // having no "://".
  const bool drive = IsDriveAt(text, 0) && text.size() >= 3 && (text[2] == '\\' || text[2] == '/');
  const bool share = text.size() > 2 && text[0] == '\\' && text[1] == '\\';
  if (!drive && !share) return text;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // A share already begins with "//" after the replacement, so it needs only "file:" before it.
  return drive ? "file:///" + text : "file:" + text;
}

BOOL Canonicalize(const std::string& url, std::string& out, DWORD flags) {
  std::string text = LocalPathAsUrl(url);
  const size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);

  // What follows "?" or "#" is left alone in browser mode.
  size_t tail = text.size();
  if ((flags & ICU_BROWSER_MODE) != 0) {
    // The search starts after "://". Without browser mode the tail stays empty, and the query is
    // escaped along with the rest.
    tail = text.find_first_of("?#", schemeEnd + 3);
    if (tail == std::string::npos) tail = text.size();
  }
  std::string head = text.substr(0, tail);
  const std::string rest = text.substr(tail);

  if ((flags & ICU_NO_META) == 0) {
    const size_t pathStart = head.find('/', schemeEnd + 3);
    // Only the text from the first slash after the authority is resolved, so the scheme and host
    // keep their form; a URL without a path gets none added.
    if (pathStart != std::string::npos) head = head.substr(0, pathStart) + RemoveDotSegments(head.substr(pathStart));
  }
  // Decoding comes before escaping, so with both in force "%7E" becomes "~" and stays so, while
  // "%20" becomes a blank and is escaped again.
  if ((flags & ICU_DECODE) != 0) head = Decode(head);

  out.clear();
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : head) {
    bool escape = false;
    // This flag outranks ICU_NO_ENCODE: with both set, blanks are still escaped. "%" is in neither
    // set, so escapes already there are not doubled.
    if ((flags & ICU_ENCODE_SPACES_ONLY) != 0) {
      escape = ch == ' ';
    } else if ((flags & ICU_NO_ENCODE) == 0) {
      escape = ch <= 0x20 || ch >= 0x7F || ch == '"' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' ||
               ch == '`' || ch == '{' || ch == '|' || ch == '}';
    }
    if (escape) {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  out += rest;
  return TRUE;
}

// Lengths count characters of the caller's type, not bytes: the needed size with the terminator on
// failure, the text's size without it on success. A null buffer is thus a way to ask for the size.
// The callers have checked that `bufferLength` is not null.
template <class Char>
BOOL AnswerCanonical(const std::basic_string<Char>& out, Char* buffer, LPDWORD bufferLength) {
  if (buffer == nullptr || *bufferLength < out.size() + 1) {
    *bufferLength = static_cast<DWORD>(out.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(Char));
  *bufferLength = static_cast<DWORD>(out.size());
  return TRUE;
}

}  // namespace

extern "C" BOOL InternetCanonicalizeUrlA(LPCSTR url, LPSTR buffer, LPDWORD bufferLength, DWORD flags) {
  if (url == nullptr || bufferLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string out;
  if (!Canonicalize(url, out, flags)) return FALSE;
  // The result is built apart from the caller's memory and copied last, so `buffer` may be the
  // same memory as `url`.
  return AnswerCanonical(out, buffer, bufferLength);
}

extern "C" BOOL InternetCanonicalizeUrlW(LPCWSTR url, LPWSTR buffer, LPDWORD bufferLength, DWORD flags) {
  if (url == nullptr || bufferLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string out;
  if (!Canonicalize(plat::WideToUtf8Lossy(url), out, flags)) return FALSE;
  return AnswerCanonical(plat::Utf8ToWideLossy(out), buffer, bufferLength);
}
