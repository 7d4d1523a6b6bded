// Loading modules by name, their exports and their file names.
#include "platform/base/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"

namespace {

namespace fs = std::filesystem;

using AddFn = int (*)(int, int);
using CountFn = int (*)();

std::wstring FileName(HMODULE m) {
  WCHAR buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(m, buf, MAX_PATH);
  return std::wstring(buf, n);
}

class ModuleTest : public ::testing::Test {
 protected:
  // The test program's own folder, where the test module lands beside it.
  static std::string TestFolder() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }
  plat::testing::TempSysroot root_;
};

TEST_F(ModuleTest, LoadsByNameAndCounts) {
  HMODULE m = LoadLibraryW(L"PlatModTest.DLL");  // found in the program's folder, ignoring case
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(LoadLibraryExA("platmodtest", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), m);  // ".dll" added
  EXPECT_EQ(GetModuleHandleW(L"PLATMODTEST.dll"), m);
  EXPECT_EQ(FileName(m), plat::HostToWindowsPath(fs::canonical(TestFolder()).string() + "/platmodtest.dll"));

  auto add = reinterpret_cast<AddFn>(GetProcAddress(m, "PlatModTestAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  auto count = reinterpret_cast<CountFn>(GetProcAddress(m, "PlatModTestCount"));
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(count(), 2);

  // Two loads need two frees; then the module is gone and a new load starts afresh.
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(GetModuleHandleW(L"platmodtest.dll"), m);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(GetModuleHandleW(L"platmodtest.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  m = LoadLibraryW(L"platmodtest.dll");
  ASSERT_NE(m, nullptr);
  count = reinterpret_cast<CountFn>(GetProcAddress(m, "PlatModTestCount"));
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(FreeLibrary(m));
}

// Looking a module up takes no reference: a module the layer did not load (a dependency the host
// loader brought in) still goes away when its loader lets go of it.
TEST_F(ModuleTest, LookingUpAModuleDoesNotKeepItLoaded) {
  const std::string host = TestFolder() + "/platmodtest.dll";
  void* dl = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(dl, nullptr);
  HMODULE m = GetModuleHandleW(L"platmodtest.dll");
  ASSERT_NE(m, nullptr);
  EXPECT_NE(GetProcAddress(m, "PlatModTestAdd"), nullptr);
  dlclose(dl);
  EXPECT_EQ(dlopen(host.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"platmodtest.dll"), nullptr);
}

// A library asks for the module holding one of its own functions. A look-up leaves the count alone,
// so the loader's last FreeLibrary still unloads the module; otherwise the call counts as a load.
TEST_F(ModuleTest, ModuleHoldingAnAddress) {
  constexpr DWORD kFromAddress = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  constexpr DWORD kLookUp = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  HMODULE m = LoadLibraryW(L"platmodtest.dll");
  ASSERT_NE(m, nullptr);
  const auto inside = reinterpret_cast<const WCHAR*>(GetProcAddress(m, "PlatModTestAdd"));
  ASSERT_NE(inside, nullptr);

  HMODULE found = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(kLookUp, inside, &found));
  EXPECT_EQ(found, m);
  ASSERT_TRUE(GetModuleHandleExW(kFromAddress, inside, &found));
  EXPECT_EQ(found, m);
  EXPECT_TRUE(FreeLibrary(m));  // the counted look-up keeps it loaded
  EXPECT_EQ(GetModuleHandleW(L"platmodtest.dll"), m);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(GetModuleHandleW(L"platmodtest.dll"), nullptr);

  // A module the layer never loaded: the look-up alone does not keep it in the process.
  const std::string host = TestFolder() + "/platmodtest.dll";
  void* dl = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(dl, nullptr);
  ASSERT_TRUE(GetModuleHandleExW(kLookUp, reinterpret_cast<const WCHAR*>(dlsym(dl, "PlatModTestCount")), &found));
  EXPECT_EQ(found, GetModuleHandleW(L"platmodtest.dll"));
  dlclose(dl);
  EXPECT_EQ(dlopen(host.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);

  // The program's own code, and a name instead of an address.
  static const int inProgram = 0;
  ASSERT_TRUE(GetModuleHandleExW(kLookUp, reinterpret_cast<const WCHAR*>(&inProgram), &found));
  EXPECT_EQ(found, GetModuleHandleW(nullptr));
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr, &found));
  EXPECT_EQ(found, GetModuleHandleW(nullptr));

  struct Case {
    DWORD flags;
    const WCHAR* name;
    bool withOut;
    DWORD error;
  };
  const int onTheStack = 0;
  const Case cases[] = {
      {kLookUp, reinterpret_cast<const WCHAR*>(&onTheStack), true, ERROR_MOD_NOT_FOUND},
      {GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, L"notloaded.dll", true, ERROR_MOD_NOT_FOUND},
      {kLookUp, reinterpret_cast<const WCHAR*>(&inProgram), false, ERROR_INVALID_PARAMETER},
      {kLookUp | 0x80u, reinterpret_cast<const WCHAR*>(&inProgram), true, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    found = reinterpret_cast<HMODULE>(1);
    SetLastError(0);
    EXPECT_FALSE(GetModuleHandleExW(c.flags, c.name, c.withOut ? &found : nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    if (c.withOut) {
      EXPECT_EQ(found, nullptr);
    }
  }
}

TEST_F(ModuleTest, ExportsAreFoundByNameOnly) {
  HMODULE m = LoadLibraryW(L"platmodtest.dll");
  ASSERT_NE(m, nullptr);
  struct Case {
    const char* name;
  } cases[] = {
      {reinterpret_cast<const char*>(1)},       // an ordinal
      {reinterpret_cast<const char*>(0xFFFF)},  // still an ordinal
      {"NoSuchExport"},
      {"platmodtestadd"},  // export names keep their case
      {"GetLastError"},    // an export of a module it depends on, not its own
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(m, c.name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  }
  FreeLibrary(m);
}

TEST_F(ModuleTest, SearchesTheSystemFolderAndTakesPaths) {
  const std::string system = root_.Host("c/Windows/System32");
  fs::create_directories(system);
  fs::copy_file(TestFolder() + "/platmodtest.dll", system + "/SysMod.dll");
  plat::testing::WriteHostFile(system + "/broken.dll", "not a module");

  HMODULE m = LoadLibraryW(L"sysmod");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(FileName(m), L"C:\\Windows\\System32\\SysMod.dll");
  EXPECT_EQ(LoadLibraryW(L"c:\\windows\\SYSTEM32\\sysmod.DLL"), m);
  EXPECT_EQ(GetModuleHandleW(L"C:\\Windows\\System32\\SysMod.dll"), m);
  FreeLibrary(m);
  FreeLibrary(m);

  for (const wchar_t* name : {L"missing.dll", L"broken.dll", L"C:\\Windows\\missing.dll"}) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << plat::WideToUtf8Lossy(name);
  }
}

TEST_F(ModuleTest, ProgramAndFileNames) {
  HMODULE program = GetModuleHandleW(nullptr);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(GetModuleHandleW(nullptr), program);
  const std::wstring path = FileName(nullptr);
  EXPECT_EQ(path, FileName(program));
  EXPECT_EQ(path, plat::HostToWindowsPath(fs::read_symlink("/proc/self/exe").string()));
  EXPECT_EQ(path.rfind(L"Z:\\", 0), 0u);

  // Too small a buffer: what fits with a terminator, the buffer's size, ERROR_INSUFFICIENT_BUFFER.
  WCHAR small[8];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 8), 8u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wstring(small), path.substr(0, 7));
  char narrow[8];
  EXPECT_EQ(GetModuleFileNameA(nullptr, narrow, 8), 8u);
  EXPECT_EQ(std::string(narrow), plat::WideToUtf8Lossy(path.substr(0, 7)));
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x12345678), small, 8), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace
