// The shipped DLL as a host's loader sees it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "import_patch.h"

namespace {

IMAGE_NT_HEADERS const* headers(HMODULE module)
{
    auto const* base = reinterpret_cast<unsigned char const*>(module);
    auto const* dos = reinterpret_cast<IMAGE_DOS_HEADER const*>(base);
    return reinterpret_cast<IMAGE_NT_HEADERS const*>(base + dos->e_lfanew);
}

std::vector<std::string> export_names(HMODULE module)
{
    auto const* base = reinterpret_cast<unsigned char const*>(module);
    IMAGE_DATA_DIRECTORY const& directory =
        headers(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto const* exports = reinterpret_cast<IMAGE_EXPORT_DIRECTORY const*>(base + directory.VirtualAddress);
    auto const* names = reinterpret_cast<DWORD const*>(base + exports->AddressOfNames);
    std::vector<std::string> result;
    for (DWORD index = 0; index < exports->NumberOfNames; ++index) {
        result.emplace_back(reinterpret_cast<char const*>(base + names[index]));
    }
    EXPECT_EQ(exports->NumberOfFunctions, exports->NumberOfNames) << "an export by ordinal only";
    return result;
}

std::set<std::string> imported_dlls(HMODULE module)
{
    auto const* base = reinterpret_cast<unsigned char const*>(module);
    IMAGE_DATA_DIRECTORY const& directory =
        headers(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::set<std::string> result;
    for (auto const* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR const*>(base + directory.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        result.insert(reinterpret_cast<char const*>(base + descriptor->Name));
    }
    return result;
}

} // namespace

TEST(Binary, IsA32BitWindowsDll)
{
    IMAGE_NT_HEADERS const* nt = headers(exextra_module());
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
    EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

TEST(Binary, ExportsExactlyTheThreeDecoratedMembers)
{
    std::vector<std::string> const expected = {
        "??0ExExtra@@QAE@XZ",
        "?Terminate@ExExtra@@QAEXK@Z",
        "?extract_file@ExExtra@@QBE_NPBD0@Z",
    };
    EXPECT_EQ(export_names(exextra_module()), expected);
}

TEST(Binary, ImportsOnlySystemDlls)
{
    std::set<std::string> const expected = {"KERNEL32.dll", "msvcrt.dll"};
    EXPECT_EQ(imported_dlls(exextra_module()), expected);
}

TEST(Binary, LinksNoAttributeListFunctionAtLoadTime)
{
    for (char const* name : {"InitializeProcThreadAttributeList", "DeleteProcThreadAttributeList",
                             "UpdateProcThreadAttribute"}) {
        EXPECT_EQ(find_import_slot(exextra_module(), "KERNEL32.dll", name), nullptr) << name;
    }
}
