/*
 * Turns folder handles and single names into NT system calls, since those accept an open folder as
 * the starting point. Creating and opening share one routine that checks the name and differ in
 * the disposition they pass to it. Identity, name and listing queries then work on handles already
 * open, so a caller opens an entry first and compares its number or name afterwards. NT statuses
 * are translated into the thread's last error, so callers handle failures as they would after a
 * Win32 call. No state is kept between calls.
 */
#include "output/beneath.h"

#include <winternl.h>

#include <cwchar>

// Not in the SDK's user-mode headers; exported by ntdll since the first NT.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE folder, HANDLE event, PIO_APC_ROUTINE routine, PVOID context,
                                               PIO_STATUS_BLOCK status_block, PVOID information, ULONG length,
                                               FILE_INFORMATION_CLASS type, BOOLEAN single_entry,
                                               PUNICODE_STRING mask, BOOLEAN restart);

namespace {

// STATUS_NO_MORE_FILES, and STATUS_NO_SUCH_FILE for a mask that matches nothing.
NTSTATUS const LISTING_ENDED = static_cast<NTSTATUS>(0x80000006L);
NTSTATUS const NOTHING_MATCHED = static_cast<NTSTATUS>(0xC000000FL);

// FileBasicInformation and FileInternalInformation, which the SDK's
// user-mode headers leave out of the enumeration.
FILE_INFORMATION_CLASS const BASIC_INFORMATION = static_cast<FILE_INFORMATION_CLASS>(4);
FILE_INFORMATION_CLASS const INTERNAL_INFORMATION = static_cast<FILE_INFORMATION_CLASS>(6);

// Room for one listing call: many entries at a time, and a name of 32,767
// characters in the name query.
DWORD const LISTING_BYTES = 64 * 1024;
DWORD const NAME_BYTES = sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t);

bool is_single_element(std::wstring const& element)
{
    // A separator would make the system walk through further folders in one call, past the
    // caller's checks. The limit of 255 characters also keeps the byte length, at most 510, well
    // within the USHORT of UNICODE_STRING.
    return !element.empty() && element != L"." && element != L".."
           && element.find_first_of(L"\\/") == std::wstring::npos && element.size() <= 255;
}

HANDLE nt_open(HANDLE folder, std::wstring const& element, BeneathKind kind, ACCESS_MASK access, ULONG share,
               ULONG disposition)
{
    if (!is_single_element(element)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // Borrows the characters of `element`, which must outlive the call. Lengths count bytes
    // without a terminator: "abc" gives 6.
    UNICODE_STRING name;
    name.Buffer = const_cast<wchar_t*>(element.c_str());
    name.Length = static_cast<USHORT>(element.size() * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, folder, nullptr);
    // Synchronous handles need SYNCHRONIZE access, which is added to the caller's `access` in the
    // call below; without it the open is rejected.
    ULONG options = FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT;
    // BENEATH_EITHER sets neither flag, so a file and a folder both open; with a flag set, an
    // object of the other kind fails.
    if (kind == BENEATH_FOLDER) {
        options |= FILE_DIRECTORY_FILE;
    } else if (kind == BENEATH_FILE) {
        options |= FILE_NON_DIRECTORY_FILE;
    }
    IO_STATUS_BLOCK status_block;
    HANDLE handle = nullptr;
    NTSTATUS const status = NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &status_block, nullptr,
                                         FILE_ATTRIBUTE_NORMAL, share, disposition, options, nullptr, 0);
    // Errors and warnings have the top bit set and so are negative. The handle is still null then,
    // hence the explicit INVALID_HANDLE_VALUE that callers test for.
    if (status < 0) {
        SetLastError(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

} // namespace

HANDLE create_beneath(HANDLE folder, std::wstring const& element, BeneathKind kind, ACCESS_MASK access, ULONG share)
{
    return nt_open(folder, element, kind, access, share, FILE_CREATE);
}

HANDLE open_beneath(HANDLE folder, std::wstring const& element, BeneathKind kind, ACCESS_MASK access, ULONG share)
{
    return nt_open(folder, element, kind, access, share, FILE_OPEN);
}

bool identity_of(HANDLE handle, FileIdentity& identity, DWORD& attributes)
{
    LARGE_INTEGER index;
    FILE_BASIC_INFO basic;
    IO_STATUS_BLOCK status_block;
    // The internal information is a single 64-bit number, so a LARGE_INTEGER receives it. The
    // caller's `identity` and `attributes` are written once both queries have succeeded, and stay
    // as they were otherwise.
    NTSTATUS status = NtQueryInformationFile(handle, &status_block, &index, sizeof index, INTERNAL_INFORMATION);
    if (status >= 0) {
        status = NtQueryInformationFile(handle, &status_block, &basic, sizeof basic, BASIC_INFORMATION);
    }
    if (status < 0) {
        SetLastError(RtlNtStatusToDosError(status));
        return false;
    }
    identity.index = static_cast<ULONGLONG>(index.QuadPart);
    attributes = basic.FileAttributes;
    return true;
}

bool same_identity(FileIdentity const& left, FileIdentity const& right)
{
    // Numbers are unique within one volume and the volume is not compared, so both handles must
    // belong to the same one.
    return left.index == right.index;
}

bool name_of(HANDLE handle, std::wstring& name)
{
    auto* const information = static_cast<FILE_NAME_INFO*>(HeapAlloc(GetProcessHeap(), 0, NAME_BYTES));
    if (information == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    bool const named = GetFileInformationByHandleEx(handle, FileNameInfo, information, NAME_BYTES) != 0;
    if (named) {
        // The length is in bytes and the name has no terminator: 24 bytes are 12 characters.
        name.assign(information->FileName, information->FileNameLength / sizeof(wchar_t));
    }
    (void)HeapFree(GetProcessHeap(), 0, information);
    return named;
}

bool is_named_beneath(std::wstring const& folder_name, HANDLE child, std::wstring const& element)
{
    std::wstring expected = folder_name;
    // A volume's root is already named with a trailing backslash: "\" and "a" give "\a", while
    // "\dir" and "a" give "\dir\a".
    if (expected.empty() || expected[expected.size() - 1] != L'\\') {
        expected += L'\\';
    }
    expected += element;
    std::wstring name;
    // Both names come from the disk; the case of one the caller opened by
    // may still differ.
    return name_of(child, name)
           && CompareStringOrdinal(name.c_str(), static_cast<int>(name.size()), expected.c_str(),
                                   static_cast<int>(expected.size()), TRUE)
                  == CSTR_EQUAL;
}

// Entries are collected batch by batch, so after a failure `entries` may hold part of the folder;
// use it only when the result is true.
bool list_folder(HANDLE folder, wchar_t const* mask, std::vector<ListedEntry>& entries)
{
    entries.clear();
    auto* const buffer = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, LISTING_BYTES));
    if (buffer == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    UNICODE_STRING pattern = {};
    if (mask != nullptr) {
        pattern.Buffer = const_cast<wchar_t*>(mask);
        pattern.Length = static_cast<USHORT>(std::wcslen(mask) * sizeof(wchar_t));
        pattern.MaximumLength = pattern.Length;
    }
    bool listed = false;
    // The position in the listing belongs to the handle. The first call restarts it and sets the
    // mask; later calls pass neither and continue from there.
    for (BOOLEAN first = TRUE;; first = FALSE) {
        IO_STATUS_BLOCK status_block;
        NTSTATUS const status = NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &status_block, buffer,
                                                     LISTING_BYTES, FileIdBothDirectoryInformation, FALSE,
                                                     first && mask != nullptr ? &pattern : nullptr, first);
        // A mask without matches is an empty listing, not a failure, but that status counts so on
        // the first call alone.
        if (status == LISTING_ENDED || (first && status == NOTHING_MATCHED)) {
            listed = true;
            break;
        }
        if (status < 0) {
            SetLastError(RtlNtStatusToDosError(status));
            break;
        }
        for (DWORD offset = 0;;) {
            auto const* const entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO const*>(buffer + offset);
            std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                entries.push_back({name, entry->FileAttributes, static_cast<ULONGLONG>(entry->FileId.QuadPart)});
            }
            if (entry->NextEntryOffset == 0) {
                break;
            }
            // Offsets are relative to the current entry: steps of 120 and 136 put the entries at
            // 0, 120 and 256.
            offset += entry->NextEntryOffset;
        }
    }
    (void)HeapFree(GetProcessHeap(), 0, buffer);
    return listed;
}

bool delete_on_close(HANDLE handle, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        // Times left at zero are not changed by the call.
        FILE_BASIC_INFO basic = {};
        DWORD const rest = attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
        // Zero attributes would mean "leave unchanged" and keep the file read-only. So 0x21
        // (read-only, archive) becomes 0x20, but 0x01 alone becomes FILE_ATTRIBUTE_NORMAL.
        basic.FileAttributes = rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL;
        if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) {
            return false;
        }
    }
    // The handle needs DELETE access, and a folder must be empty, or the call fails.
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}
