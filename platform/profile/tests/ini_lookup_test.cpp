// One key is read straight from a file's bytes, without a document of the whole file: for every
// shape of file, that answer must be the document's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/profile/ini_document.h"

namespace {

using plat::profile::FindIniValue;
using plat::profile::IniDocument;

// The document's answer: the value of the key in the first section of the name, or nothing.
bool DocumentValue(const std::string& bytes, std::wstring_view section, std::wstring_view key, std::wstring& value) {
  const IniDocument doc(bytes);
  const size_t header = doc.FindSection(section);
  const size_t line = header == IniDocument::npos ? header : doc.FindKey(header, key);
  if (line == IniDocument::npos) return false;
  value.assign(doc.Value(line));
  return true;
}

std::string Utf16(const std::u16string& text, bool bom = true) {
  std::string bytes = bom ? "\xFF\xFE" : "";
  for (char16_t u : text) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return bytes;
}

TEST(IniLookup, EveryKeyOfEveryShapeOfFileIsTheDocumentsAnswer) {
  const std::vector<std::string> files = {
      "",
      "[s]\r\nk=v\r\n",
      "[S]\nK = spaced value  \nbare\nk2\n=nameless\n;k3=commented\n  [ s2 ] tail\nk=other\n",
      // The first section of a name counts, and only up to the next header.
      "[s]\na=1\n[t]\nk=in t\n[S]\nk=in the second s\n",
      "[s]\nk\nk=after the bare word\nk=second\n",
      "\xEF\xBB\xBF[s]\r\nk=\xC3\x9C\xE2\x9C\x93\r\n",
      // Bad UTF-8: each bad byte becomes one replacement, a cut sequence before a line feed too.
      "[s]\nk=\xE2\x9C\nbad\xFF=1\nk2=\xC3\n[\xFE]\nk=x",
      "[s]\rk=carriage return only\r\n[s\nk=unclosed header\n",
      Utf16(u"[s]\r\nk=v\r\nk2=\u00fc\r\n[t]\r\nk=w"),
      // An unpaired surrogate at a line's end, a pair, and a byte 0A that is no line feed.
      Utf16(u"[s]\nk=\xD800\nk2=\xD83D\xDE00\nk3=\x0A41\x410A\n"),
      Utf16(u"[s]\nk=odd") + "\x41",
      "\xFF\xFE",
      "\xFF\xFE\x41",
  };
  const std::vector<std::wstring> sections = {L"s", L"S", L"t", L"s2", L"\xFFFD", L"s\nk=unclosed header", L"x"};
  const std::vector<std::wstring> keys = {L"k", L"K", L"k2", L"k3", L"a", L"bare", L"bad\xFFFD", L"", L"none"};
  for (size_t f = 0; f < files.size(); ++f) {
    for (const auto& section : sections) {
      for (const auto& key : keys) {
        std::wstring expected = L"unset", got = L"unset";
        const bool found = DocumentValue(files[f], section, key, expected);
        ASSERT_EQ(FindIniValue(files[f], section, key, got), found) << "file " << f;
        if (found) {
          EXPECT_EQ(got, expected) << "file " << f;
        }
      }
    }
  }
}

}  // namespace
