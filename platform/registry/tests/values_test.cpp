/*
 * Checks the registry value functions end to end against a throwaway store. The fixture makes one
 * key under HKEY_LOCAL_MACHINE, and each test writes values to it through the API or the regtest
 * helpers, then reads them back through the query, enumeration or typed-read calls. The round-trip
 * test also opens the SQLite file behind the store, so the stored encoding is pinned down
 * separately from what the API returns. Sizes passed by pointer are both input and output, so the
 * tests set them again before reusing them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>

#include "platform/registry/registry.h"
#include "platform/registry/tests/regtest.h"
#include "platform/testing/testkit.h"

namespace {

using regtest::Create;
using regtest::Key;

// Members are built in the order declared and destroyed in reverse, so root_ must stay ahead of
// key_: the sysroot then exists before the key is created and is still there when key_ goes away.
class RegistryValues : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Values", key_), ERROR_SUCCESS); }

  // The bytes the store keeps for a value, read straight from the database.
  std::string StoredBytes(const char* name) {
    // Returns an empty string both for a value that holds no bytes and for a name that has no row.
    // The query filters by name alone, so a test relying on it needs names that no other key in
    // the store uses.
    sqlite3* db = nullptr;
    std::string bytes;
    if (sqlite3_open_v2(plat::RegistryStorePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, "SELECT data FROM vals WHERE name = ?1", -1, &s, nullptr);
      sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
      if (sqlite3_step(s) == SQLITE_ROW) {
        // The blob pointer belongs to the statement and dies with sqlite3_finalize, so the bytes
        // are copied out first, with their length because they may hold zeros.
        bytes.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(s, 0)));
      }
      sqlite3_finalize(s);
    }
    // SQLite can hand back a handle even when the open fails, so the close stands outside the
    // success branch.
    sqlite3_close(db);
    return bytes;
  }

  plat::testing::TempSysroot root_;
  Key key_;
};

// The explicit length keeps embedded zeros, which a plain conversion from char* would stop at.
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
std::string WideBytes(const std::wstring& s) { return Bytes(s.data(), s.size() * sizeof(WCHAR)); }

TEST_F(RegistryValues, TypesRoundTripThroughBothForms) {
  // Every byte of the two numbers differs from its neighbours, so swapped or dropped bytes show up
  // in the comparison.
  const DWORD dword = 0x12345678;
  const ULONGLONG qword = 0x0102030405060708ull;
  const std::string binary("\x00\x01\xff\x80", 4);
  // The counts include the terminators written in the literals. Here C, a, f, é, the space, the
  // emoji and the null make 7 wide characters, and the list below is 3+1+3+1+1 = 9.
  const std::wstring sz(L"Caf\u00e9 \U0001F600\0", 7);
  const std::wstring multi(L"one\0two\0\0", 9);
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::string wideData;    // as the W functions take and give it
    std::string narrowData;  // as the A functions give it back
    std::string stored;      // as the store keeps it
  };
  // The three encodings differ in length for the same text. The first string takes 11 bytes as
  // UTF-8 (é two, the emoji four) but 16 in the store, where the emoji becomes the UTF-16 pair
  // D83D DE00 and so makes 8 units of two bytes, low byte first.
  const std::vector<Case> cases = {
      {L"sz", REG_SZ, WideBytes(sz), std::string("Caf\xc3\xa9 \xf0\x9f\x98\x80\0", 11),
       std::string("C\0a\0f\0\xe9\0 \0\x3d\xd8\x00\xde\0\0", 16)},
      {L"expand", REG_EXPAND_SZ, WideBytes(std::wstring(L"%X%\0", 4)), std::string("%X%\0", 4),
       std::string("%\0X\0%\0\0\0", 8)},
      {L"multi", REG_MULTI_SZ, WideBytes(multi), std::string("one\0two\0\0", 9),
       std::string("o\0n\0e\0\0\0t\0w\0o\0\0\0\0\0", 18)},
      {L"dword", REG_DWORD, Bytes(&dword, 4), Bytes(&dword, 4), Bytes(&dword, 4)},
      {L"qword", REG_QWORD, Bytes(&qword, 8), Bytes(&qword, 8), Bytes(&qword, 8)},
      {L"binary", REG_BINARY, binary, binary, binary},
      {L"none", REG_NONE, std::string(), std::string(), std::string()},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(RegSetValueExW(key_, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.wideData.data()),
                             static_cast<DWORD>(c.wideData.size())),
              ERROR_SUCCESS);
    // Copying character by character is enough because the names in the table are plain ASCII.
    std::string narrowName(c.name, c.name + wcslen(c.name));
    // Looking at the store before reading back catches a write error that a matching read error
    // would cancel out.
    EXPECT_EQ(StoredBytes(narrowName.c_str()), c.stored) << narrowName;

    // 99 is the type of no case in the table, so a call that leaves the type unset fails the check
    // below.
    DWORD type = 99, size = 64;
    char buffer[64];
    ASSERT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(Bytes(buffer, size), c.wideData) << narrowName;

    // The previous call replaced size with the length of the value, so the full room has to be
    // stated again.
    size = 64;
    ASSERT_EQ(RegQueryValueExA(key_, narrowName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(Bytes(buffer, size), c.narrowData) << narrowName;

    // Written through the A form, the value reads back the same through the W form.
    ASSERT_EQ(RegSetValueExA(key_, narrowName.c_str(), 0, c.type, reinterpret_cast<const BYTE*>(c.narrowData.data()),
                             static_cast<DWORD>(c.narrowData.size())),
              ERROR_SUCCESS);
    EXPECT_EQ(StoredBytes(narrowName.c_str()), c.stored) << narrowName;
  }
}

TEST_F(RegistryValues, BufferProtocol) {
  ASSERT_EQ(regtest::SetString(key_, L"Path", L"C:\\Program Files\\Vendor"), ERROR_SUCCESS);
  // Three characters for the drive, 13 for the folder, one backslash and 6 for the last part make
  // 23, plus the terminator.
  const DWORD needed = 24 * sizeof(WCHAR);
  DWORD size = 0, type = 0;
  EXPECT_EQ(RegQueryValueExW(key_, L"Path", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(type, REG_SZ);

  WCHAR small[8];
  // The filler shows whether a call that reports ERROR_MORE_DATA has copied part of the value
  // anyway.
  std::fill(std::begin(small), std::end(small), L'#');
  size = sizeof(small);
  EXPECT_EQ(RegQueryValueExW(key_, L"Path", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(small[0], L'#');

  WCHAR exact[24];
  // A buffer of exactly the needed size must succeed, so the limit is inclusive.
  size = sizeof(exact);
  EXPECT_EQ(RegQueryValueExW(key_, L"Path", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), &size), ERROR_SUCCESS);
  EXPECT_STREQ(exact, L"C:\\Program Files\\Vendor");

  char narrow[8];
  size = sizeof(narrow);
  EXPECT_EQ(RegQueryValueExA(key_, "Path", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &size), ERROR_MORE_DATA);
  // The A form counts bytes of narrow text, so the same value needs 24 here and not 24 wide
  // characters.
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(RegQueryValueExW(key_, L"Path", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key_, L"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(key_, L"Missing"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryValues, NamesAndTheDefaultValue) {
  ASSERT_EQ(regtest::SetString(key_, nullptr, L"default"), ERROR_SUCCESS);
  // A null name and an empty name must reach the same value, the key's default one.
  EXPECT_EQ(regtest::GetString(key_, L""), L"default");
  ASSERT_EQ(regtest::SetDword(key_, L"MixedCase", 1), ERROR_SUCCESS);
  DWORD value = 0, size = sizeof(value);
  EXPECT_EQ(RegQueryValueExW(key_, L"MIXEDCASE", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  // A third spelling, through the A form, must still remove the value that was written as
  // MixedCase.
  EXPECT_EQ(RegDeleteValueA(key_, "mixedcase"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key_, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(regtest::ValueNames(key_).empty());
}

TEST_F(RegistryValues, EnumerationHandsOutNamesTypesAndData) {
  ASSERT_EQ(regtest::SetString(key_, L"Text", L"abc"), ERROR_SUCCESS);
  ASSERT_EQ(regtest::SetDword(key_, L"Number", 5), ERROR_SUCCESS);
  wchar_t name[16];
  DWORD chars = 16, type = 0, size = 0;
  // Text is expected at index 0 although Number sorts before it, so the order checked is that of
  // writing and not of the alphabet.
  ASSERT_EQ(RegEnumValueW(key_, 0, name, &chars, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name, chars), L"Text");
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 4 * sizeof(WCHAR));
  WCHAR text[2];
  // On success the count comes back as the name's length without terminator, here 4, so it is
  // reset to the full room.
  chars = 16;
  size = sizeof(text);
  EXPECT_EQ(RegEnumValueW(key_, 0, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 4 * sizeof(WCHAR));
  // Number has 6 characters and needs room for 7, so 3 is too few even though no data is asked
  // for.
  chars = 3;
  EXPECT_EQ(RegEnumValueW(key_, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  chars = 16;
  EXPECT_EQ(RegEnumValueW(key_, 2, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryValues, TypedRead) {
  // The value below refers to this variable in lower case, so the read succeeds only if names are
  // matched without regard to case.
  setenv("REGTEST_DIR", "C:\\Data", 1);
  const DWORD dword = 9;
  const ULONGLONG qword = 10;
  ASSERT_EQ(regtest::SetString(key_, L"sz", L"plain"), ERROR_SUCCESS);
  ASSERT_EQ(regtest::SetString(key_, L"exp", L"%regtest_dir%\\x %NOPE%", REG_EXPAND_SZ), ERROR_SUCCESS);
  // The length covers just the three letters and leaves out the literal's null, so the value is
  // stored unterminated. The multi value below likewise lacks both of its closing nulls.
  ASSERT_EQ(RegSetValueExW(key_, L"bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"nul"), 3 * sizeof(WCHAR)),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key_, L"multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(L"a\0b"), 3 * sizeof(WCHAR)),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key_, L"dw", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key_, L"qw", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&qword), 8), ERROR_SUCCESS);
  // RRF_RT_DWORD admits binary data as well as REG_DWORD, but only at four bytes. The three values
  // from here on give the fitting size, one byte too few, and a REG_DWORD of half its size.
  ASSERT_EQ(RegSetValueExW(key_, L"bin4", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&dword), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key_, L"bin3", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&dword), 3), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key_, L"shortdw", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 2), ERROR_SUCCESS);

  struct Case {
    const wchar_t* name;
    DWORD flags;
    LSTATUS expected;
    DWORD type;
    std::string data;
  };
  const std::vector<Case> cases = {
      {L"sz", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, WideBytes(std::wstring(L"plain\0", 6))},
      {L"sz", RRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE, 0, ""},
      {L"exp", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, WideBytes(std::wstring(L"C:\\Data\\x %NOPE%\0", 17))},
      {L"exp", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, ERROR_SUCCESS, REG_EXPAND_SZ,
       WideBytes(std::wstring(L"%regtest_dir%\\x %NOPE%\0", 23))},
      {L"exp", RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, 0, ""},
      {L"exp", RRF_RT_REG_SZ | RRF_NOEXPAND, ERROR_UNSUPPORTED_TYPE, 0, ""},
      {L"bare", RRF_RT_ANY, ERROR_SUCCESS, REG_SZ, WideBytes(std::wstring(L"nul\0", 4))},
      {L"multi", RRF_RT_REG_MULTI_SZ, ERROR_SUCCESS, REG_MULTI_SZ, WideBytes(std::wstring(L"a\0b\0\0", 5))},
      {L"dw", RRF_RT_DWORD, ERROR_SUCCESS, REG_DWORD, Bytes(&dword, 4)},
      {L"qw", RRF_RT_QWORD, ERROR_SUCCESS, REG_QWORD, Bytes(&qword, 8)},
      {L"qw", RRF_RT_DWORD, ERROR_UNSUPPORTED_TYPE, 0, ""},
      {L"bin4", RRF_RT_DWORD, ERROR_SUCCESS, REG_BINARY, Bytes(&dword, 4)},
      {L"bin3", RRF_RT_DWORD, ERROR_DATATYPE_MISMATCH, 0, ""},
      {L"shortdw", RRF_RT_ANY, ERROR_DATATYPE_MISMATCH, 0, ""},
      {L"absent", RRF_RT_ANY, ERROR_FILE_NOT_FOUND, 0, ""},
  };
  for (const auto& c : cases) {
    char buffer[128];
    DWORD type = 0, size = sizeof(buffer);
    std::string name(c.name, c.name + wcslen(c.name));
    ASSERT_EQ(RegGetValueW(key_, nullptr, c.name, c.flags, &type, buffer, &size), c.expected) << name;
    // For a failing case the type and data columns are fillers and must not be compared.
    if (c.expected != ERROR_SUCCESS) continue;
    EXPECT_EQ(type, c.type) << name;
    EXPECT_EQ(Bytes(buffer, size), c.data) << name;
  }

  // Through a subkey, a short buffer is zeroed when asked and the size needed is given.
  char small[4] = {'x', 'x', 'x', 'x'};
  DWORD size = sizeof(small);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Values", L"sz", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, nullptr,
                         small, &size),
            ERROR_MORE_DATA);
  // The size reported is that of the whole string while only the 4 bytes of the buffer are
  // cleared, so the two numbers must not be mixed up.
  EXPECT_EQ(size, 6 * sizeof(WCHAR));
  EXPECT_EQ(std::string(small, 4), std::string(4, '\0'));
  size = 0;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nothing", L"sz", RRF_RT_ANY, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  // The environment is shared by the whole process, so the variable is removed before other tests
  // run.
  unsetenv("REGTEST_DIR");
}

}  // namespace
