/*
 * Brings new data into a destination folder under a temporary name first. A caller opens the
 * folder, checks that the final name is free, creates a randomly named file, writes to it within
 * the disk reserve, flushes it and renames it through its handle. Until the rename the file can
 * carry a deletion mark, so that closing the handle removes it. The functions that call failed()
 * record the reason themselves; marking and renaming only tell whether they worked.
 */
#include "commit.h"

#include <cstring>
#include <cwchar>

#include <winternl.h>

#include "failure.h"
#include "handle.h"
#include "system_function.h"

namespace {

// NtFlushBuffersFileEx's flag: the cache's data and metadata, without the
// device's SYNCHRONIZE CACHE.
ULONG const FLUSH_FLAGS_NO_SYNC = 0x2;
using FlushBuffersFileExFunction = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PIO_STATUS_BLOCK);

// FILE_RENAME_INFO ends in the name's first character.
union RenameRecord {
    FILE_RENAME_INFO information;
    unsigned char bytes[sizeof(FILE_RENAME_INFO) + LONGEST_PATH * sizeof(wchar_t)];
};

} // namespace

HANDLE open_destination_folder(WidePath const& folder)
{
    ACCESS_MASK const access =
        FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. The rights to add files and
    // subfolders are asked for here, so that a folder which refuses them fails before any work is
    // done.
    HANDLE handle = CreateFileW(folder.text, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | PATH_OPEN_FLAGS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        (void)failed(reason_of_destination_error(GetLastError()));
        return INVALID_HANDLE_VALUE;
    }
    FileIdentity identity;
    DWORD attributes = 0;
    if (!identity_of(handle, identity, attributes) || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        close_handle(handle, INVALID_HANDLE_VALUE);
        (void)failed(ERROR_PATH_NOT_FOUND);
    }
    return handle;
}

bool is_free_beneath(HANDLE folder, std::wstring const& element)
{
    HANDLE existing = open_beneath(folder, element, BENEATH_EITHER, FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (existing != INVALID_HANDLE_VALUE) {
        close_handle(existing, INVALID_HANDLE_VALUE);
        return failed(ERROR_FILE_EXISTS);
    }
    DWORD const error = GetLastError();
    // Only ERROR_FILE_NOT_FOUND shows the name to be free; after a denied access, say, that stays
    // unknown and counts as failure. The answer holds for this moment, so the later rename must
    // still refuse an existing name.
    return error == ERROR_FILE_NOT_FOUND || failed(reason_of_destination_error(error));
}

HANDLE create_temporary_beneath(HANDLE folder, BeneathKind kind, ACCESS_MASK access, ULONG share)
{
    // Random names collide only by chance, or where someone guessed one.
    int const ATTEMPTS = 16;
    wchar_t name[TEMPORARY_NAME_LENGTH + 1];
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (!make_temporary_name(name)) {
            (void)failed(ERROR_WRITE_FAULT);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE const made = create_beneath(folder, name, kind, access, share);
        DWORD const error = GetLastError();
        if (made != INVALID_HANDLE_VALUE) {
            return made;
        }
        // Only a name already taken is worth another draw; a full disk or a denied folder would
        // not change with the name.
        if (error != ERROR_ALREADY_EXISTS) {
            (void)failed(reason_of_destination_error(error));
            return INVALID_HANDLE_VALUE;
        }
    }
    (void)failed(ERROR_WRITE_FAULT);
    return INVALID_HANDLE_VALUE;
}

bool write_all(HANDLE file, unsigned char const* data, DWORD size, DiskReserve& reserve, WorkProgress& progress)
{
    if (size == 0) {
        return true;
    }
    if (!reserve.allow(size)) {
        return false;
    }
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(file, data, size, &written, nullptr)) {
            return failed(reason_of_write_error(GetLastError()));
        }
        // A write that succeeds without taking a byte would otherwise repeat for ever.
        if (written == 0) {
            return failed(ERROR_WRITE_FAULT);
        }
        data += written;
        size -= written;
    }
    progress.report();
    return true;
}

bool mark_for_deletion(HANDLE file, bool marked)
{
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool rename_handle(HANDLE handle, WidePath const& destination)
{
    auto* const rename = static_cast<RenameRecord*>(HeapAlloc(GetProcessHeap(), 0, sizeof(RenameRecord)));
    if (rename == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    size_t const length = std::wcslen(destination.text);
    std::memset(&rename->information, 0, sizeof rename->information);
    rename->information.ReplaceIfExists = FALSE;
    rename->information.RootDirectory = nullptr;
    // In bytes and without the terminator: 10 characters give 20. The size passed below adds these
    // to the whole structure, whose own one-character FileName leaves room for the terminator.
    rename->information.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(rename->information.FileName, destination.text, length + 1);
    DWORD const size = static_cast<DWORD>(sizeof rename->information + length * sizeof(wchar_t));
    bool const renamed = SetFileInformationByHandle(handle, FileRenameInfo, &rename->information, size) != 0;
    // HeapFree may change the last error, which rename_marked reads after a failure.
    DWORD const error = GetLastError();
    (void)HeapFree(GetProcessHeap(), 0, rename);
    SetLastError(error);
    return renamed;
}

bool rename_marked(HANDLE file, WidePath const& destination, bool& marked)
{
    if (rename_handle(file, destination)) {
        return true;
    }
    // A file marked for deletion may refuse its rename with ERROR_ACCESS_DENIED, so the mark is
    // lifted for one more try. A worker killed while it is off leaves the file behind.
    if (!marked || GetLastError() != ERROR_ACCESS_DENIED || !mark_for_deletion(file, false)) {
        return false;
    }
    marked = false;
    if (rename_handle(file, destination)) {
        return true;
    }
    // Follows what the file really carries: if marking fails here, this stays false and the caller
    // has to see to the deletion.
    marked = mark_for_deletion(file, true);
    return false;
}

bool flush_without_device_sync(HANDLE handle)
{
    static FlushBuffersFileExFunction const flush =
        find_system_function<FlushBuffersFileExFunction>(GetModuleHandleW(L"ntdll"), "NtFlushBuffersFileEx");
    if (flush == nullptr) {
        return FlushFileBuffers(handle) != 0;
    }
    IO_STATUS_BLOCK status;
    // An NTSTATUS is negative for warnings and errors; zero and above mean success or information.
    return flush(handle, FLUSH_FLAGS_NO_SYNC, nullptr, 0, &status) >= 0;
}

void flush_folder(HANDLE folder)
{
    (void)FlushFileBuffers(folder);
}
