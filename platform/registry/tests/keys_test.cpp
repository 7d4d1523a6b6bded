/*
 * Drives the registry calls against a temporary system root and checks the result codes, names and
 * order they give back. Most tests create keys through one handle or spelling and look at them
 * through another, so that a match shows both lead to the same key. The Key holder closes its
 * handles by itself; raw HKEY variables appear where a test closes a handle itself or checks that
 * it is already closed. Steps within a test build on each other: later checks rely on keys, values
 * and deletions made earlier.
 */
#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "platform/registry/tests/regtest.h"
#include "platform/testing/testkit.h"

namespace {

using regtest::Create;
using regtest::Key;
using regtest::Open;

// GoogleTest builds a new fixture object for each test, so every test here starts with a root of
// its own and sees no keys left by another.
class RegistryKeys : public ::testing::Test {
 protected:
  plat::testing::TempSysroot root_;
};

// The second create spells the same path in other case and with a trailing backslash, and must
// report an existing key. Listing then has to give MyApp and InstallPath as first written, not as
// last asked for.
TEST_F(RegistryKeys, NamesMatchWithoutCaseAndKeepTheirCase) {
  Key a, b, parent;
  DWORD disp = 0;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor\\MyApp", a, KEY_ALL_ACCESS, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"software\\VENDOR\\myapp\\", b, KEY_ALL_ACCESS, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(regtest::SetString(a, L"InstallPath", L"C:\\x"), ERROR_SUCCESS);
  EXPECT_EQ(regtest::GetString(b, L"INSTALLPATH"), L"C:\\x");
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\vendor", parent), ERROR_SUCCESS);
  EXPECT_EQ(regtest::SubKeys(parent), std::vector<std::wstring>{L"MyApp"});
  EXPECT_EQ(regtest::ValueNames(b), std::vector<std::wstring>{L"InstallPath"});
}

TEST_F(RegistryKeys, OpenFailures) {
  Key k;
  struct Case {
    HKEY root;
    const wchar_t* path;
    LSTATUS expected;
  };
  // The last root is widened through int32_t, so on a 64-bit build its upper half is filled with
  // ones (0xffffffff80000004). It has the form of a predefined key and must still be refused.
  const std::vector<Case> cases = {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", ERROR_FILE_NOT_FOUND},
      {HKEY_LOCAL_MACHINE, L"\\SOFTWARE", ERROR_BAD_PATHNAME},
      {reinterpret_cast<HKEY>(0x1234), L"SOFTWARE", ERROR_INVALID_HANDLE},
      {nullptr, L"SOFTWARE", ERROR_INVALID_HANDLE},
      {reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000004u))), L"x", ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    // Starts as a non-null value, so the null check below proves that the failing open itself
    // cleared it.
    HKEY out = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExW(c.root, c.path, 0, KEY_READ, &out), c.expected) << c.path;
    EXPECT_EQ(out, nullptr);
  }
  HKEY h = nullptr;
  // A raw handle rather than a Key, because the test closes it twice and a holder would add a
  // close of its own.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software", 0, nullptr, 0, KEY_READ, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

// The raw copies outlive the holder's handles on purpose: closing a copy must answer
// ERROR_INVALID_HANDLE, which shows that the holder has already closed it.
TEST_F(RegistryKeys, HolderClosesWhatItHolds) {
  HKEY first = nullptr, second = nullptr, adopted = nullptr;
  {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\First", key), ERROR_SUCCESS);
    first = key.get();
    // Reusing the holder for another open lets go of the first handle.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Second", key), ERROR_SUCCESS);
    second = key.get();
    // This also needs the second handle to have a different value: were the first one's value
    // given out again at once, this close would succeed and take the key away from the holder.
    EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\First", 0, KEY_READ, &adopted), ERROR_SUCCESS);
    // Hands the raw handle over to the holder, which drops the second one and closes the adopted
    // one when the scope ends; the check after the block relies on that.
    key.reset(adopted);
    EXPECT_EQ(RegCloseKey(second), ERROR_INVALID_HANDLE);
    EXPECT_EQ(key.get(), adopted);
  }
  EXPECT_EQ(RegCloseKey(adopted), ERROR_INVALID_HANDLE);
}

// The underscore tells the two foldings apart: its code 0x5F lies after Z (0x5A) but before a
// (0x61). Compared in upper case _under comes last; compared in lower case it would come first.
TEST_F(RegistryKeys, SubkeysEnumerateInUpperCaseOrderValuesInWriteOrder) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Order", k), ERROR_SUCCESS);
  for (const wchar_t* name : {L"beta", L"_under", L"Alpha", L"Zeta", L"gamma"}) {
    Key sub;
    ASSERT_EQ(Create(k, name, sub), ERROR_SUCCESS);
  }
  EXPECT_EQ(regtest::SubKeys(k), (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma", L"Zeta", L"_under"}));

  for (const wchar_t* name : {L"z", L"a", L"m"}) ASSERT_EQ(regtest::SetDword(k, name, 1), ERROR_SUCCESS);
  ASSERT_EQ(regtest::SetDword(k, L"A", 2), ERROR_SUCCESS);  // rewriting keeps the place and the name
  EXPECT_EQ(regtest::ValueNames(k), (std::vector<std::wstring>{L"z", L"a", L"m"}));

  // Index 0 is Alpha, whose five characters and terminator cannot fit in three.
  wchar_t small[3];
  DWORD chars = 3;
  EXPECT_EQ(RegEnumKeyExW(k, 0, small, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // The count is both input and output, so it is set again before the next call. Index 5 is one
  // past the five subkeys, and the end must be reported even though the buffer is this small.
  chars = 3;
  EXPECT_EQ(RegEnumKeyExW(k, 5, small, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName, &maxData,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // Lengths count characters without the terminator: the longest subkey name is _under with 6, and
  // each value name has 1. The data maximum is in bytes, 4 for a DWORD. Rewriting z, a, m with A
  // added no fourth value.
  EXPECT_EQ(subKeys, 5u);
  EXPECT_EQ(maxSub, 6u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(maxName, 1u);
  EXPECT_EQ(maxData, 4u);
}

// The handles sit at different depths: app on App, child on Grandchild and held on Child. Each
// deletion below therefore hits some of them and spares others, and the order of the steps decides
// which.
TEST_F(RegistryKeys, DeleteRules) {
  Key app, child, held;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del\\App", app), ERROR_SUCCESS);
  ASSERT_EQ(Create(app, L"Child\\Grandchild", child), ERROR_SUCCESS);
  ASSERT_EQ(regtest::SetDword(child, L"v", 7), ERROR_SUCCESS);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del\\App\\Child", held, KEY_ALL_ACCESS), ERROR_SUCCESS);

  // A key with subkeys cannot be deleted; the system says so as a denied access.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del\\App"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del\\Nothing"), ERROR_FILE_NOT_FOUND);
  // Deletes Grandchild while child is still open on it. The handle stays but its key is gone, so
  // reading, writing and enumerating through it must all say so.
  EXPECT_EQ(RegDeleteKeyW(app, L"child\\grandchild"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(child, L"v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(regtest::SetDword(child, L"v", 1), ERROR_KEY_DELETED);
  wchar_t name[16];
  DWORD chars = 16;
  EXPECT_EQ(RegEnumValueW(child, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);

  // A tree delete takes everything below; handles into the tree answer ERROR_KEY_DELETED, and a new
  // key of the same name is a different key.
  Key deep;
  // Child survived the deletion of its subkey, so held still works and can grow a new branch three
  // levels deep for the tree delete to remove.
  ASSERT_EQ(Create(held, L"A\\B\\C", deep), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del\\App"), ERROR_SUCCESS);
  Key probe;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del\\App", probe), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(regtest::SetDword(deep, L"x", 1), ERROR_KEY_DELETED);
  Key again;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del\\App\\Child", again), ERROR_SUCCESS);
  // Has to come after Child was made again: a handle that looked its key up by path would now find
  // the new key and write into it.
  EXPECT_EQ(regtest::SetDword(held, L"x", 1), ERROR_KEY_DELETED);
  Key parent;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del", parent), ERROR_SUCCESS);
  EXPECT_EQ(RegCreateKeyExW(app, L"X", 0, nullptr, 0, KEY_READ, nullptr, probe.out(), nullptr), ERROR_KEY_DELETED);

  // Without a subkey the tree delete empties the key and keeps it.
  ASSERT_EQ(regtest::SetDword(parent, L"keep", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(parent, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(regtest::SubKeys(parent).empty());
  EXPECT_TRUE(regtest::ValueNames(parent).empty());
  // Listing shows only that the contents went; a write that succeeds through the same handle shows
  // that the key itself was kept.
  EXPECT_EQ(regtest::SetDword(parent, L"still", 1), ERROR_SUCCESS);

  // The shell's form removes a whole subtree too; the hive roots stay.
  Key sh;
  ASSERT_EQ(Create(parent, L"S\\T", sh), ERROR_SUCCESS);
  EXPECT_EQ(SHDeleteKeyW(parent, L"S"), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(regtest::SubKeys(parent).empty());
  // An empty subkey names the root itself, which neither form of delete may remove.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_USERS, L""), ERROR_ACCESS_DENIED);
}

// Rights are fixed when a handle is opened, and each call is checked against them. Each handle
// here lacks one right that the call under test needs.
TEST_F(RegistryKeys, AccessRightsOfHandles) {
  Key w;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Acc\\Existing", w), ERROR_SUCCESS);
  Key r;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Acc", r, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(regtest::SetDword(r, L"v", 1), ERROR_ACCESS_DENIED);
  // No value v exists, since the write above was refused. The answer is still a denied access and
  // not a missing value, so the right is checked before the value is looked up.
  EXPECT_EQ(RegDeleteValueW(r, L"v"), ERROR_ACCESS_DENIED);
  Key sub;
  EXPECT_EQ(Create(r, L"New", sub), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Create(r, L"Existing", sub), ERROR_SUCCESS);  // opening through create needs no create right
  Key q;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Acc", q, KEY_QUERY_VALUE), ERROR_SUCCESS);
  wchar_t name[16];
  DWORD chars = 16;
  // The subkey Existing is there at index 0, so the refusal comes from the handle, which may query
  // values but not list subkeys.
  EXPECT_EQ(RegEnumKeyExW(q, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  Key g;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Acc", g, GENERIC_WRITE), ERROR_SUCCESS);
  EXPECT_EQ(regtest::SetDword(g, L"v", 1), ERROR_SUCCESS);
  // The generic right covers writing only. The value was stored by the line above, so a missing
  // value cannot be the reason for this failure.
  EXPECT_EQ(RegQueryValueExW(g, L"v", nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
}

// Creates a key through each shortcut root and opens it by its full path under HKEY_USERS or
// HKEY_LOCAL_MACHINE. Success means that the shortcut is a place inside those hives and not a
// separate store.
TEST_F(RegistryKeys, PredefinedKeysArePlacesInTheTwoHives) {
  Key cu, cr, cc;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Test", cu), ERROR_SUCCESS);
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, L".xyz", cr), ERROR_SUCCESS);
  ASSERT_EQ(Create(HKEY_CURRENT_CONFIG, L"Software", cc), ERROR_SUCCESS);
  Key a, b, c;
  std::wstring userPath = std::wstring(plat::kCurrentUserSid) + L"\\Software\\Test";
  EXPECT_EQ(Open(HKEY_USERS, userPath.c_str(), a), ERROR_SUCCESS);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\.XYZ", b), ERROR_SUCCESS);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\Software", c),
            ERROR_SUCCESS);
}

// One row of the redirection table: a path given with the 32-bit flag and the place where the key
// must really lie.
struct ViewCase {
  const char* what;
  HKEY root;
  const wchar_t* createPath;  // created with KEY_WOW64_32KEY
  const wchar_t* physical;    // where it must be found without a view flag
};

TEST_F(RegistryKeys, The32BitViewOfSoftware) {
  const std::vector<ViewCase> cases = {
      {"software is redirected", HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor32\\App",
       L"SOFTWARE\\WOW6432Node\\Vendor32\\App"},
      {"classes are shared", HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\.abc", L"SOFTWARE\\Classes\\.abc"},
      {"an explicit node is not doubled", HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node\\V2",
       L"SOFTWARE\\WOW6432Node\\V2"},
      {"system is not redirected", HKEY_LOCAL_MACHINE, L"SYSTEM\\Setup32", L"SYSTEM\\Setup32"},
      {"users are not redirected", HKEY_CURRENT_USER, L"Software\\U32", L"Software\\U32"},
  };
  for (const auto& c : cases) {
    Key made, found;
    // Three steps for each row: create with the flag, find the key without it at the physical
    // path, then open it with the flag at the path first given. The last step shows that reads are
    // redirected just as creation is.
    ASSERT_EQ(Create(c.root, c.createPath, made, KEY_ALL_ACCESS | KEY_WOW64_32KEY), ERROR_SUCCESS) << c.what;
    EXPECT_EQ(Open(c.root, c.physical, found), ERROR_SUCCESS) << c.what;
    Key again;
    EXPECT_EQ(Open(c.root, c.createPath, again, KEY_READ | KEY_WOW64_32KEY), ERROR_SUCCESS) << c.what;
  }
  Key native;
  // The other half of the first row: the key lies under the node alone, so the 64-bit view must
  // not find it at the plain path.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor32", native, KEY_READ | KEY_WOW64_64KEY), ERROR_FILE_NOT_FOUND);

  // Relative to an open SOFTWARE key the walk crosses SOFTWARE and is redirected as well.
  Key software, rel;
  // This handle is opened without a view flag; the flag on the next open is what sends Vendor32 to
  // the node.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE", software), ERROR_SUCCESS);
  EXPECT_EQ(Open(software, L"Vendor32\\App", rel, KEY_READ | KEY_WOW64_32KEY), ERROR_SUCCESS);
  // SOFTWARE itself, opened in the 32-bit view, is the node: it lists the 32-bit keys.
  Key software32;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE", software32, KEY_READ | KEY_WOW64_32KEY), ERROR_SUCCESS);
  // The list holds just the two keys that the table put under the node. Classes is missing because
  // it is shared and lies outside it, and V2 comes first because the digit 2 sorts before E.
  EXPECT_EQ(regtest::SubKeys(software32), (std::vector<std::wstring>{L"V2", L"Vendor32"}));
  Key both;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE", both, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY),
            ERROR_INVALID_PARAMETER);
}

// The machine's kind is read from the store's own environment key, so the test can change it by
// writing a value.
TEST_F(RegistryKeys, A32BitMachineHasOneView) {
  Key env;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", env),
            ERROR_SUCCESS);
  // Must come before the create below. Without it that create would land under WOW6432Node, as in
  // the test above, and the open without a flag would not find it.
  ASSERT_EQ(regtest::SetString(env, L"PROCESSOR_ARCHITECTURE", L"x86"), ERROR_SUCCESS);
  Key made, found;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", made, KEY_ALL_ACCESS | KEY_WOW64_32KEY), ERROR_SUCCESS);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", found), ERROR_SUCCESS);
}

// The bytes c3 a9 are the UTF-8 form of U+00E9. The wide open asks for U+00C9, its capital, so it
// succeeds only if the narrow name was read as UTF-8 and case is ignored beyond ASCII too.
TEST_F(RegistryKeys, NarrowFormsConvertNames) {
  HKEY h = nullptr;
  DWORD disp = 0;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Caf\xc3\xa9", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disp),
      ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  RegCloseKey(h);
  Key w;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\CAF\u00c9", w), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\caf\xc3\xa9", 0, KEY_READ, &h), ERROR_SUCCESS);
  RegCloseKey(h);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Caf\xc3\xa9"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Caf\xc3\xa9", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
}

// Uses no fixture, since it needs two roots one after the other and the first must be gone before
// the second is made.
TEST(RegistryStore, EachSystemRootHasItsOwnStore) {
  {
    plat::testing::TempSysroot first;
    // Declared after the root, so its handle is closed before the root is torn down.
    Key k;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\OnlyFirst", k), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegistryStorePath(), first.dir() + "/registry.db");
  }
  plat::testing::TempSysroot second;
  Key k;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\OnlyFirst", k), ERROR_FILE_NOT_FOUND);
}

}  // namespace
