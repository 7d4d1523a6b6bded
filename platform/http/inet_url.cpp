// URL splitting and canonical forms.
#include <cstring>
#include <string>
#include <string_view>

#include "platform/http/wininet.h"

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Answers one component: as a pointer into the URL (null buffer, non-zero length), or copied into
// the caller's buffer (length in characters, terminator included on input; the text's length on
// output). A zero length means the component is not wanted.
bool Answer(const char* url, std::string_view part, bool decode, LPSTR& pointer, DWORD& length) {
  if (length == 0) return true;
  if (pointer == nullptr) {
    pointer = const_cast<char*>(url) + (part.data() - url);
    length = static_cast<DWORD>(part.size());
    return true;
  }
  const std::string text = decode ? Decode(part) : std::string(part);
  if (text.size() + 1 > length) {
    length = static_cast<DWORD>(text.size() + 1);
    return false;
  }
  std::memcpy(pointer, text.c_str(), text.size() + 1);
  length = static_cast<DWORD>(text.size());
  return true;
}

INTERNET_SCHEME SchemeOf(std::string_view scheme) {
  auto equals = [&scheme](const char* name) {
    return scheme.size() == std::strlen(name) && strncasecmp(scheme.data(), name, scheme.size()) == 0;
  };
  if (equals("http")) return INTERNET_SCHEME_HTTP;
  if (equals("https")) return INTERNET_SCHEME_HTTPS;
  return INTERNET_SCHEME_UNKNOWN;
}

// Removes "." and ".." segments of a path, as a browser resolves them.
std::string RemoveDotSegments(const std::string& path) {
  std::string out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t next = path.find('/', pos + 1);
    if (next == std::string::npos) next = path.size();
    const std::string segment = path.substr(pos, next - pos);  // begins with "/"
    if (segment == "/.") {
      if (next == path.size()) out += "/";
    } else if (segment == "/..") {
      const size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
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
  const std::string_view whole(url, urlLength == 0 ? std::strlen(url) : strnlen(url, urlLength));
  const size_t schemeEnd = whole.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0 ||
      whole.substr(0, schemeEnd).find_first_of("/?#") != std::string_view::npos) {
    return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  }
  const std::string_view scheme = whole.substr(0, schemeEnd);
  const INTERNET_SCHEME kind = SchemeOf(scheme);
  if (kind == INTERNET_SCHEME_UNKNOWN) return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);

  const size_t authorityStart = schemeEnd + 3;
  size_t authorityEnd = whole.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = whole.size();
  std::string_view authority = whole.substr(authorityStart, authorityEnd - authorityStart);
  std::string_view user, password;
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const size_t colon = info.find(':');
    user = info.substr(0, colon);
    if (colon != std::string_view::npos) password = info.substr(colon + 1);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  INTERNET_PORT port = kind == INTERNET_SCHEME_HTTPS ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  const size_t bracket = authority.find(']');
  const size_t colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return Fail(ERROR_INTERNET_INVALID_URL);
    }
    const unsigned long value = std::stoul(std::string(digits));
    if (value > 65535) return Fail(ERROR_INTERNET_INVALID_URL);
    port = static_cast<INTERNET_PORT>(value);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  std::string_view path = whole.substr(authorityEnd);
  std::string_view extra;
  const size_t extraStart = path.find_first_of("?#");
  if (c->dwExtraInfoLength != 0 && extraStart != std::string_view::npos) {
    extra = path.substr(extraStart);
    path = path.substr(0, extraStart);
  }

  const bool decode = (flags & ICU_DECODE) != 0;
  bool ok = Answer(url, scheme, false, c->lpszScheme, c->dwSchemeLength);
  ok = Answer(url, host, decode, c->lpszHostName, c->dwHostNameLength) && ok;
  ok = Answer(url, user, decode, c->lpszUserName, c->dwUserNameLength) && ok;
  ok = Answer(url, password, decode, c->lpszPassword, c->dwPasswordLength) && ok;
  ok = Answer(url, path, decode, c->lpszUrlPath, c->dwUrlPathLength) && ok;
  ok = Answer(url, extra, decode, c->lpszExtraInfo, c->dwExtraInfoLength) && ok;
  if (!ok) return Fail(ERROR_INSUFFICIENT_BUFFER);
  c->nScheme = kind;
  c->nPort = port;
  return TRUE;
}

extern "C" BOOL InternetCanonicalizeUrlA(LPCSTR url, LPSTR buffer, LPDWORD bufferLength, DWORD flags) {
  if (url == nullptr || bufferLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string text(url);
  const size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);

  // What follows "?" or "#" is left alone in browser mode.
  size_t tail = text.size();
  if ((flags & ICU_BROWSER_MODE) != 0) {
    tail = text.find_first_of("?#", schemeEnd + 3);
    if (tail == std::string::npos) tail = text.size();
  }
  std::string head = text.substr(0, tail);
  const std::string rest = text.substr(tail);

  if ((flags & ICU_NO_META) == 0) {
    const size_t pathStart = head.find('/', schemeEnd + 3);
    if (pathStart != std::string::npos) head = head.substr(0, pathStart) + RemoveDotSegments(head.substr(pathStart));
  }
  if ((flags & ICU_DECODE) != 0) head = Decode(head);

  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : head) {
    bool escape = false;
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

  if (buffer == nullptr || *bufferLength < out.size() + 1) {
    *bufferLength = static_cast<DWORD>(out.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  *bufferLength = static_cast<DWORD>(out.size());
  return TRUE;
}
