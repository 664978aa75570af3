/*
 * Makes links and deletes folder trees without entering the links in them, by a route that
 * running_under_wine chooses. On Windows both jobs use Win32 calls directly. Under Wine the paths
 * become Unix names for ln or rm, and run_unix polls the file system until the link is there or
 * the path is gone, so success is judged by the result and not by an exit code.
 */
#include "links.h"

#include <windows.h>

namespace {

// Wine's own export, for the Unix name of a Windows path.
using UnixFileName = char*(CDECL*)(wchar_t const*);

// Gives an empty string when the export is missing or does not convert the path; both callers
// check for that before they run anything.
std::wstring unix_name(std::wstring const& path)
{
    auto const convert = reinterpret_cast<UnixFileName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    char* const name = convert != nullptr ? convert(path.c_str()) : nullptr;
    if (name == nullptr) {
        return std::wstring();
    }
    std::wstring wide;
    for (char const* at = name; *at != '\0'; ++at) {
        // Without the step through unsigned char, a byte such as 0xC3 would be sign-extended to
        // 0xFFC3.
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*at));
    }
    (void)HeapFree(GetProcessHeap(), 0, name);
    return wide;
}

// Runs a program of the Linux side until `done` says it has done its work.
// Wine starts Unix executables as it starts Windows ones, but hands out no
// handle to wait on.
template <typename Done>
bool run_unix(wchar_t const* program, std::wstring arguments, Done done)
{
    std::wstring command_line = std::wstring(L"\"") + program + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into its command line, so it gets the string's own buffer and not a
    // constant.
    if (!CreateProcessW(program, &command_line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    (void)CloseHandle(process.hThread);
    (void)CloseHandle(process.hProcess);
    // 3000 tries with 10 ms between them give the program at least 30 seconds before the call
    // fails.
    for (int attempt = 0; attempt < 3000; ++attempt) {
        if (done()) {
            return true;
        }
        Sleep(10);
    }
    return false;
}

bool exists(std::wstring const& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring quoted(std::wstring const& text)
{
    return L"\"" + text + L"\"";
}

} // namespace

bool running_under_wine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
}

bool make_link(std::wstring const& link, std::wstring const& target, bool to_folder)
{
    if (!running_under_wine()) {
        DWORD const flags = (to_folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2; // ALLOW_UNPRIVILEGED_CREATE
        return CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0;
    }
    std::wstring const from = unix_name(link);
    std::wstring const to = unix_name(target);
    // With -T, ln takes the last name as the link itself; otherwise, if a folder already had that
    // name, the new link would land inside it.
    return !from.empty() && !to.empty()
           && run_unix(L"Z:\\bin\\ln", L"-s -T " + quoted(to) + L" " + quoted(from), [&] { return exists(link); });
}

void remove_without_following(std::wstring const& path)
{
    if (running_under_wine()) {
        std::wstring const name = unix_name(path);
        // rm runs on its own: it must not start on a path about to be made.
        if (!name.empty() && exists(path)) {
            (void)run_unix(L"Z:\\bin\\rm", L"-rf " + quoted(name), [&] { return !exists(path); });
        }
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    while (search != INVALID_HANDLE_VALUE) {
        std::wstring const name = found.cFileName;
        std::wstring const full = path + L"\\" + name;
        bool const folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        bool const link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // Following these two entries would lead the recursion back into this folder or up into
        // its parent.
        if (name != L"." && name != L"..") {
            // A link to a folder carries both attributes. It must not be recursed into, which
            // would empty its target; RemoveDirectoryW takes away just the link.
            if (folder && !link) {
                remove_without_following(full);
            } else if (folder) {
                (void)RemoveDirectoryW(full.c_str());
            } else {
                (void)DeleteFileW(full.c_str());
            }
        }
        if (!FindNextFileW(search, &found)) {
            (void)FindClose(search);
            // Ends the loop with the search closed, since an open search handle could keep the
            // folder from being removed below.
            search = INVALID_HANDLE_VALUE;
        }
    }
    (void)RemoveDirectoryW(path.c_str());
}
