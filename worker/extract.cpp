#include "extract.h"

#include <cstdio>
#include <cstring>

#include <zlib.h>

#include "handle.h"

namespace {

DWORD const CHUNK_SIZE = 64 * 1024;
int const TEMPORARY_NAME_ATTEMPTS = 16;
unsigned char const GZIP_MAGIC[2] = {0x1F, 0x8B};
// Accept only the gzip wrapper, with the largest window.
int const GZIP_WINDOW_BITS = 15 + 16;

struct Buffers {
    unsigned char input[CHUNK_SIZE];
    unsigned char output[CHUNK_SIZE];
};

bool write_all(HANDLE file, unsigned char const* data, DWORD size)
{
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(file, data, size, &written, nullptr) || written == 0) {
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// Fills as much of `buffer` as the source has, so that a pipe's short reads
// do not look like the end of the data.
bool read_some(HANDLE file, unsigned char* buffer, DWORD capacity, DWORD& size)
{
    size = 0;
    while (size < capacity) {
        DWORD read = 0;
        if (!ReadFile(file, buffer + size, capacity - size, &read, nullptr)) {
            // A pipe's writer has closed its end: the data has ended.
            return GetLastError() == ERROR_BROKEN_PIPE;
        }
        if (read == 0) {
            break;
        }
        size += read;
    }
    return true;
}

bool copy_rest(HANDLE source, HANDLE target, Buffers& buffers, DWORD already)
{
    DWORD size = already;
    for (;;) {
        if (size > 0 && !write_all(target, buffers.input, size)) {
            return false;
        }
        if (!read_some(source, buffers.input, CHUNK_SIZE, size)) {
            return false;
        }
        if (size == 0) {
            return true;
        }
    }
}

// Every member of the stream is inflated, as gzip itself does for
// concatenated files; the data must end exactly where a member ends.
bool inflate_rest(HANDLE source, HANDLE target, Buffers& buffers, DWORD already)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit2(&stream, GZIP_WINDOW_BITS) != Z_OK) {
        return false;
    }
    bool complete = false;
    bool member_ended = false;
    DWORD size = already;
    stream.next_in = buffers.input;
    stream.avail_in = size;
    for (;;) {
        if (stream.avail_in == 0) {
            if (!read_some(source, buffers.input, CHUNK_SIZE, size)) {
                break;
            }
            if (size == 0) {
                complete = member_ended;
                break;
            }
            stream.next_in = buffers.input;
            stream.avail_in = size;
        }
        if (member_ended) {
            if (inflateReset(&stream) != Z_OK) {
                break;
            }
            member_ended = false;
        }
        stream.next_out = buffers.output;
        stream.avail_out = CHUNK_SIZE;
        int const status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            break;
        }
        DWORD const produced = CHUNK_SIZE - stream.avail_out;
        if (produced > 0 && !write_all(target, buffers.output, produced)) {
            break;
        }
        if (status == Z_STREAM_END) {
            member_ended = true;
        } else if (status == Z_BUF_ERROR && stream.avail_in != 0) {
            break;
        }
    }
    (void)inflateEnd(&stream);
    return complete;
}

bool write_contents(HANDLE source, HANDLE target)
{
    auto* buffers = static_cast<Buffers*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Buffers)));
    if (buffers == nullptr) {
        return false;
    }
    bool written = false;
    DWORD size = 0;
    if (read_some(source, buffers->input, CHUNK_SIZE, size)) {
        bool const gzip = size >= sizeof GZIP_MAGIC
                          && std::memcmp(buffers->input, GZIP_MAGIC, sizeof GZIP_MAGIC) == 0;
        written = gzip ? inflate_rest(source, target, *buffers, size)
                       : copy_rest(source, target, *buffers, size);
    }
    (void)HeapFree(GetProcessHeap(), 0, buffers);
    return written;
}

// A new file beside the destination, so that the final rename stays on one
// volume; its name goes to `name`.
HANDLE create_temporary_file(char const* destination, char (&name)[MAX_PATH * 4])
{
    static LONG counter = 0;
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        int const length = std::snprintf(name, sizeof name, "%s.%lX-%lX.partial", destination,
                                         GetCurrentProcessId(),
                                         static_cast<unsigned long>(InterlockedIncrement(&counter)));
        if (length < 0 || static_cast<size_t>(length) >= sizeof name) {
            return INVALID_HANDLE_VALUE;
        }
        HANDLE const file = CreateFileA(name, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return file;
        }
    }
    return INVALID_HANDLE_VALUE;
}

// While the mark is on, closing the file deletes it, and so does the end of
// a worker that is killed in the middle of the work.
bool mark_for_deletion(HANDLE file, bool marked)
{
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

} // namespace

DWORD extract_to_new_file(char const* source, char const* destination)
{
    DWORD result = 0;
    HANDLE source_file = INVALID_HANDLE_VALUE;
    HANDLE target_file = INVALID_HANDLE_VALUE;
    char temporary_name[MAX_PATH * 4];
    bool temporary_created = false;
    bool marked = false;

    if (source[0] == '\0' || destination[0] == '\0') {
        goto finish;
    }
    // Checked first so that nothing is read for a request that must fail;
    // the rename below refuses an existing file all the same.
    if (GetFileAttributesA(destination) != INVALID_FILE_ATTRIBUTES) {
        goto finish;
    }
    source_file = CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (source_file == INVALID_HANDLE_VALUE) {
        goto finish;
    }
    target_file = create_temporary_file(destination, temporary_name);
    if (target_file == INVALID_HANDLE_VALUE) {
        goto finish;
    }
    temporary_created = true;
    // Without the mark (a file system may refuse it) only a kill leaves the
    // temporary file behind.
    marked = mark_for_deletion(target_file, true);
    if (!write_contents(source_file, target_file)) {
        goto finish;
    }
    if (marked && !mark_for_deletion(target_file, false)) {
        goto finish;
    }
    // Closed before the rename, which fails on a file still open without sharing.
    if (!CloseHandle(target_file)) {
        target_file = INVALID_HANDLE_VALUE;
        goto finish;
    }
    target_file = INVALID_HANDLE_VALUE;
    // No MOVEFILE_REPLACE_EXISTING: a destination that appeared meanwhile stays.
    if (!MoveFileExA(temporary_name, destination, 0)) {
        goto finish;
    }
    temporary_created = false;
    result = 1;

finish:
    close_handle(target_file, INVALID_HANDLE_VALUE);
    close_handle(source_file, INVALID_HANDLE_VALUE);
    if (temporary_created) {
        (void)DeleteFileA(temporary_name);
    }
    return result;
}
