// The shipped DLL as a host's loader sees it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "export_names.h"
#include "import_patch.h"

namespace {

// A module handle is the address where the image is mapped, so e_lfanew, an offset from that
// address, leads to the NT headers. IMAGE_NT_HEADERS has the layout of the test's own bitness, and
// the data directories lie at different offsets in 32-bit and 64-bit images, so a module passed
// here must match the test build.
IMAGE_NT_HEADERS const* headers(HMODULE module)
{
    auto const* base = reinterpret_cast<unsigned char const*>(module);
    auto const* dos = reinterpret_cast<IMAGE_DOS_HEADER const*>(base);
    return reinterpret_cast<IMAGE_NT_HEADERS const*>(base + dos->e_lfanew);
}

// Addresses in the export directory are relative to the module's base, so each is added to base
// before use. The result keeps the order of the name table, which the PE format requires to be
// sorted by name. The module must have an export directory.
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
    // The address table counts functions and the name table counts names, so a function without a
    // name makes the first count larger: four functions with three names fail here. The caller
    // still gets the names found.
    EXPECT_EQ(exports->NumberOfFunctions, exports->NumberOfNames) << "an export by ordinal only";
    return result;
}

// Walks the load-time import descriptors; DLLs loaded on delay have a directory of their own and
// do not show up. The set merges repeated descriptors for one DLL and keeps the spelling stored in
// the image, so comparing the result is case-sensitive: "KERNEL32.dll" and "kernel32.dll" are
// different entries.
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

// The functions `module` imports by name from `dll`.
std::set<std::string> imported_functions(HMODULE module, char const* dll)
{
    auto const* base = reinterpret_cast<unsigned char const*>(module);
    IMAGE_DATA_DIRECTORY const& directory =
        headers(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::set<std::string> result;
    for (auto const* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR const*>(base + directory.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        // DLL names match without regard to case. The loop goes on after a hit, so functions are
        // gathered even if an image has several descriptors for one DLL. A DLL that is not
        // imported gives an empty set.
        if (_stricmp(reinterpret_cast<char const*>(base + descriptor->Name), dll) != 0) {
            continue;
        }
        // OriginalFirstThunk leads to the lookup table, which still names the functions after
        // loading. The loader overwrites the table at FirstThunk with function addresses, so names
        // cannot be read from there in a loaded module. A zero entry ends the table.
        for (auto const* thunk = reinterpret_cast<IMAGE_THUNK_DATA const*>(base + descriptor->OriginalFirstThunk);
             thunk->u1.AddressOfData != 0; ++thunk) {
            EXPECT_FALSE(IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal)) << "an import by ordinal from " << dll;
            // With the ordinal flag set, the entry holds a number and not the address of a name,
            // so following it would read unrelated memory. The expectation above records the
            // failure and the walk continues.
            if (!IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal)) {
                auto const* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME const*>(base + thunk->u1.AddressOfData);
                result.insert(reinterpret_cast<char const*>(by_name->Name));
            }
        }
    }
    return result;
}

// kernel32 functions that the platform documentation gives as present on
// Windows XP or earlier, the oldest system the library serves (through its
// path without a handle list). A new import is checked against its
// documentation before it joins this list.
std::set<std::string> const WINDOWS_XP_KERNEL32 = {
    "CloseHandle", "CreateEventW", "CreateFileMappingW", "CreatePipe", "CreateProcessW",
    "DeleteCriticalSection", "DuplicateHandle", "EnterCriticalSection", "FreeLibrary",
    "GetCurrentProcess", "GetExitCodeProcess", "GetLastError", "GetModuleFileNameW",
    "GetModuleHandleA", "GetModuleHandleW", "GetProcAddress", "GetProcessHeap", "HeapAlloc",
    "HeapFree", "InitializeCriticalSection", "InitializeCriticalSectionAndSpinCount",
    "LeaveCriticalSection", "LoadLibraryA", "MapViewOfFile", "RaiseException", "ReadFile",
    "ResetEvent", "SetEvent", "SetHandleInformation", "SetLastError", "Sleep", "TerminateProcess",
    "TlsGetValue", "VerSetConditionMask", "VerifyVersionInfoW", "VirtualProtect", "VirtualQuery",
    "WaitForSingleObject", "WriteFile",
};

// What the reference workers import, each function checked against the
// platform documentation's minimum version, none later than Windows 7: the
// workers' oldest system (libarchive's key derivation for encrypted zips,
// BCryptDeriveKeyPBKDF2, is Windows 7's; FindExInfoBasic is too).
std::map<std::string, std::set<std::string>> const WINDOWS_7_WORKER_IMPORTS = {
    {"ADVAPI32.dll",
     {"AdjustTokenPrivileges", "CryptAcquireContextA", "CryptGenRandom", "CryptReleaseContext", "GetTokenInformation",
      "OpenProcessToken", "RegCloseKey", "RegOpenKeyExW", "RegQueryValueExW"}},
    {"bcrypt.dll",
     {"BCryptCloseAlgorithmProvider", "BCryptCreateHash", "BCryptDeriveKeyPBKDF2", "BCryptDestroyKey",
      "BCryptEncrypt", "BCryptFinishHash", "BCryptGenRandom", "BCryptGenerateSymmetricKey", "BCryptGetProperty",
      "BCryptHashData", "BCryptOpenAlgorithmProvider", "BCryptSetProperty"}},
    {"KERNEL32.dll",
     {"AcquireSRWLockExclusive", "AddVectoredExceptionHandler", "AssignProcessToJobObject", "CloseHandle",
      "CompareStringOrdinal", "CreateDirectoryW", "CreateEventA", "CreateEventW",
      "CreateFileA", "CreateFileW", "CreateJobObjectW", "CreateSemaphoreA", "CreateThread", "DeleteCriticalSection", "DeleteFileW",
      "DuplicateHandle", "EnterCriticalSection", "FindClose", "FindFirstFileExW", "FindNextFileW",
      "FlushFileBuffers", "FreeLibrary", "GetACP", "GetCurrentProcess", "GetCurrentProcessId", "GetCurrentThread",
      "GetComputerNameExW", "GetCurrentThreadId", "GetDiskFreeSpaceExW", "GetDiskFreeSpaceW", "GetExitCodeProcess",
      "GetFileAttributesA", "GetFileAttributesW", "GetFileInformationByHandle", "GetFileInformationByHandleEx",
      "GetFileType", "GetFullPathNameW", "GetHandleInformation", "GetLastError",
      "GetModuleHandleA", "GetModuleHandleW", "GetOEMCP", "GetProcAddress", "GetProcessAffinityMask",
      "GetProcessHeap", "GetProcessTimes", "GetStartupInfoA", "GetSystemTimeAsFileTime", "GetTempPathW",
      "GetThreadContext", "GetThreadPriority", "GetTickCount", "GetTickCount64", "HeapAlloc", "HeapFree",
      "InitializeCriticalSection", "IsDBCSLeadByteEx", "IsDebuggerPresent", "IsValidCodePage", "LCMapStringEx",
      "LeaveCriticalSection", "LoadLibraryA", "LoadLibraryW", "MapViewOfFile", "MultiByteToWideChar",
      "OpenProcess", "OutputDebugStringA", "OutputDebugStringW", "PeekNamedPipe", "RaiseException", "ReadFile", "ReleaseSemaphore",
      "RemoveDirectoryW", "RemoveVectoredExceptionHandler", "ResetEvent", "ResumeThread", "RtlCaptureContext",
      "RtlLookupFunctionEntry", "RtlUnwindEx", "RtlVirtualUnwind", "SetEndOfFile", "SetErrorMode", "SetEvent",
      "SetFileAttributesW", "SetFileInformationByHandle", "SetFilePointerEx", "SetFileTime", "SetHandleInformation",
      "SetInformationJobObject",
      "SetLastError", "SetProcessAffinityMask", "SetThreadContext", "SetThreadPriority",
      "SetUnhandledExceptionFilter", "Sleep", "SuspendThread", "TerminateProcess", "TlsAlloc", "TlsGetValue",
      "TlsSetValue", "TryEnterCriticalSection", "UnmapViewOfFile", "VirtualProtect", "VirtualQuery",
      "WaitForMultipleObjects", "WaitForSingleObject", "WakeAllConditionVariable", "WakeConditionVariable",
      "WideCharToMultiByte", "WriteFile", "__C_specific_handler",
      "GetVolumeInformationByHandleW", "GetVolumePathNameW", "ReleaseSRWLockExclusive", "SleepConditionVariableSRW"}},
    // Opening and listing relative to held folders: there since the first NT.
    {"ntdll.dll", {"NtCreateFile", "NtQueryDirectoryFile", "NtQueryInformationFile", "RtlNtStatusToDosError"}},
    // msvcrt.dll as Windows 7 ships it; nothing of the secure family is
    // needed, and none is allowed below.
    {"msvcrt.dll",
     {"___lc_codepage_func", "___mb_cur_max_func", "__getmainargs", "__initenv", "__iob_func", "__mb_cur_max",
      "__p__acmdln", "__p__commode", "__p__fmode", "__set_app_type", "__setusermatherr", "_acmdln", "_amsg_exit",
      "_beginthreadex", "_cexit", "_close", "_commode", "_endthreadex", "_errno", "_fdopen", "_fileno", "_fmode",
      "_get_osfhandle", "_initterm", "_iob", "_localtime64", "_lock", "_mkgmtime64", "_mktime64", "_onexit",
      "_open", "_open_osfhandle", "_read", "_setjmp", "_setjmp3", "_setmode", "_snprintf", "_strdup", "_ultoa",
      "_unlock", "_wcsicmp", "_wopen", "abort", "atoi", "calloc", "exit", "fclose", "ferror", "fflush", "fgetc",
      "fopen", "fprintf", "fputc", "fputs", "fread", "free", "fwrite", "isspace", "localeconv", "longjmp", "malloc",
      "mbstowcs", "memchr", "memcmp", "memcpy", "memmove", "memset", "mktime", "printf", "realloc", "setlocale",
      "signal", "strcat", "strchr", "strcmp", "strcpy", "strerror", "strlen", "strncmp", "strncpy", "strrchr",
      "strstr", "strtol", "toupper", "ungetc", "vfprintf", "wcschr", "wcscmp", "wcscpy", "wcscspn", "wcslen", "wcsncmp",
      "wcsncpy", "wcsrchr"}},
};

} // namespace

TEST(Binary, IsAWindowsDllOfTheBuildsArchitecture)
{
    // The file header and the Magic field have the same offsets in 32-bit and 64-bit images, so
    // these checks read correct values even from an image of the wrong architecture.
    IMAGE_NT_HEADERS const* nt = headers(exextra_module());
#if defined(_WIN64)
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
#else
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
#endif
    EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

TEST(Binary, ExportsExactlyTheThreeDecoratedMembers)
{
    // Compared as a sequence: a missing, additional or reordered name fails. The constants must
    // stand in the order of the image's sorted name table, not in the order of declaration.
    std::vector<std::string> const expected = {CONSTRUCTOR_EXPORT, TERMINATE_EXPORT, EXTRACT_FILE_EXPORT};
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
        // A load-time import has to be found before the DLL can load, and these functions first
        // came with Windows Vista. A null slot shows that the image does not require the function
        // from KERNEL32.dll.
        EXPECT_EQ(find_import_slot(exextra_module(), "KERNEL32.dll", name), nullptr) << name;
    }
}

// msvcrt.dll before Vista has no function of the secure family, and a DLL
// whose imports are missing does not load at all.
TEST(Binary, LoadsOnTheOldestSystemItServes)
{
    for (char const* dll : {"KERNEL32.dll", "msvcrt.dll"}) {
        for (std::string const& name : imported_functions(exextra_module(), dll)) {
            // The length test comes first because the suffix is taken at size() - 2, which would
            // wrap around for a one-letter name. For "strcpy_s" the size is 8, the two characters
            // from position 6 are "_s", and the check fails; "strcpy" passes.
            EXPECT_FALSE(name.size() > 2 && name.compare(name.size() - 2, 2, "_s") == 0) << dll << "!" << name;
        }
    }
    std::set<std::string> const kernel32 = imported_functions(exextra_module(), "KERNEL32.dll");
    // With an empty set the loop below would pass with nothing checked.
    EXPECT_FALSE(kernel32.empty());
    for (std::string const& name : kernel32) {
        EXPECT_EQ(WINDOWS_XP_KERNEL32.count(name), 1u) << name << " is not known to be on Windows XP";
    }
    // Windows XP is NT 5.1, and its x64 edition NT 5.2: a higher required
    // version would refuse the image.
#if defined(_WIN64)
    int const oldest = 502;
#else
    int const oldest = 501;
#endif
    // Major and minor are folded into one number so that they compare as a pair: 5.1 gives 501,
    // 5.2 gives 502 and 6.0 gives 600, which is over either limit.
    IMAGE_OPTIONAL_HEADER const& optional = headers(exextra_module())->OptionalHeader;
    EXPECT_LE(optional.MajorOperatingSystemVersion * 100 + optional.MinorOperatingSystemVersion, oldest);
    EXPECT_LE(optional.MajorSubsystemVersion * 100 + optional.MinorSubsystemVersion, oldest);
}

// The reference workers are mapped as images, not run: their imports are
// what a system's loader would have to find.
TEST(Binary, WorkersImportOnlySystemDllsOfWindows7)
{
    for (wchar_t const* name : {L"Brindlecot.exe", L"Brindlecot-utf8.exe"}) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(name)));
        // Because the flag leaves imports unresolved, a worker that needs a missing function still
        // maps, and the checks below can name that function.
        HMODULE const worker = LoadLibraryExW(name, nullptr, DONT_RESOLVE_DLL_REFERENCES);
        ASSERT_NE(worker, nullptr);
        std::set<std::string> expected_dlls;
        for (auto const& dll : WINDOWS_7_WORKER_IMPORTS) {
            expected_dlls.insert(dll.first);
        }
        // The DLL set must match exactly for both workers, while the functions below need only be
        // a subset of the table. A table entry whose DLL one worker does not import fails here; a
        // listed function that neither imports goes unnoticed.
        EXPECT_EQ(imported_dlls(worker), expected_dlls);
        for (auto const& dll : WINDOWS_7_WORKER_IMPORTS) {
            for (std::string const& function : imported_functions(worker, dll.first.c_str())) {
                EXPECT_EQ(dll.second.count(function), 1u)
                    << dll.first << "!" << function << " is not known to be on Windows 7";
                // Applies to names in the table too: adding a function ending in "_s" there
                // satisfies the check above but still fails here.
                EXPECT_FALSE(function.size() > 2 && function.compare(function.size() - 2, 2, "_s") == 0) << function;
            }
        }
        // Windows 7 is NT 6.1: a higher required version would refuse the image.
        IMAGE_OPTIONAL_HEADER const& optional = headers(worker)->OptionalHeader;
        // 6.1 gives 601, while 6.2 would give 602 and 10.0 would give 1000, both over the limit.
        // The headers lie in the mapped image, so they must be read before FreeLibrary.
        EXPECT_LE(optional.MajorOperatingSystemVersion * 100 + optional.MinorOperatingSystemVersion, 601);
        EXPECT_LE(optional.MajorSubsystemVersion * 100 + optional.MinorSubsystemVersion, 601);
        (void)FreeLibrary(worker);
    }
}
