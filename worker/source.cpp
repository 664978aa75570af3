/*
 * Reads a disk file through one heap buffer of CHUNK_SIZE bytes, where start and end bound the
 * bytes read but not yet consumed. open has to succeed before fill, at_end or seek, since it makes
 * both the buffer and the file handle. fill tops the buffer up, and consume only moves start.
 * file_position counts to the end of the buffered bytes, so position() subtracts what is still
 * unread.
 */
#include "source.h"

#include <cstring>

#include "failure.h"
#include "handle.h"

namespace {

// Paths come from the host: a named pipe's server behind one of them learns
// nothing of the worker's identity, which is the host's.
DWORD const OPEN_FLAGS = FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS;

} // namespace

bool SourceReader::open(WidePath const& path)
{
    // Frees what an earlier open left, so one reader can open several files in turn.
    close();
    buffer = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, CHUNK_SIZE));
    if (buffer == nullptr) {
        return failed(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Sharing is for reading only: while the handle is open, nobody else can open the file to
    // write or delete it.
    file = CreateFileW(path.text, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, OPEN_FLAGS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Taken before GetFileAttributesW, which may overwrite the last error.
        DWORD const error = GetLastError();
        // A folder opened as a file is refused as access is.
        DWORD const attributes = GetFileAttributesW(path.text);
        bool const folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        return failed(folder ? EXEXTRA_ERROR_NOT_A_DISK_FILE : reason_of_source_error(error));
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information)
        || (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        close();
        return failed(EXEXTRA_ERROR_NOT_A_DISK_FILE);
    }
    // A high half of 1 and a low half of 5 give 4294967301; without the cast the shift would lose
    // the high half.
    file_size = static_cast<LONGLONG>((static_cast<ULONGLONG>(information.nFileSizeHigh) << 32)
                                      | information.nFileSizeLow);
    return true;
}

void SourceReader::close()
{
    close_handle(file, INVALID_HANDLE_VALUE);
    if (buffer != nullptr) {
        (void)HeapFree(GetProcessHeap(), 0, buffer);
        buffer = nullptr;
    }
    file_size = 0;
    file_position = 0;
    file_ended = false;
    start = 0;
    end = 0;
}

bool SourceReader::fill(DWORD count)
{
    if (count > CHUNK_SIZE) {
        count = CHUNK_SIZE;
    }
    // True does not promise `count` bytes: once the file has ended, callers must look at
    // available().
    if (available() >= count || file_ended) {
        return true;
    }
    // What is left moves to the front, and the rest of the buffer is read.
    std::memmove(buffer, buffer + start, available());
    // Must come before start is cleared: start 100 and end 300 become 0 and 200.
    end -= start;
    start = 0;
    while (available() < count && !file_ended) {
        DWORD read = 0;
        // Asks for all the free room, not just `count`. There is some, as available() is below
        // `count`, which is at most CHUNK_SIZE.
        if (!ReadFile(file, buffer + end, CHUNK_SIZE - end, &read, nullptr)) {
            return failed(ERROR_READ_FAULT);
        }
        progress.report();
        // Only a read of 0 bytes marks the end; a short read goes round again.
        file_ended = read == 0;
        end += read;
        file_position += read;
    }
    return true;
}

bool SourceReader::at_end()
{
    // A failed read gives false too, so false alone does not prove that data is left.
    return fill(1) && available() == 0;
}

bool SourceReader::seek(LONGLONG offset)
{
    LARGE_INTEGER target;
    target.QuadPart = offset;
    if (!SetFilePointerEx(file, target, nullptr, FILE_BEGIN)) {
        return failed(ERROR_READ_FAULT);
    }
    file_position = offset;
    // Cleared so that fill reads again after a move back from the file's end.
    file_ended = false;
    start = 0;
    end = 0;
    return true;
}
