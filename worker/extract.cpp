#include "extract.h"

#include <cstring>
#include <cwchar>

#include <zlib.h>

#include "disk_reserve.h"
#include "formats.h"
#include "handle.h"
#include "paths.h"
#include "temporary_name.h"

namespace {

// One read and one write per chunk: large enough that the system calls and
// the progress reports vanish beside the inflating, small enough to stay in
// the cache (see the benchmarks).
DWORD const CHUNK_SIZE = 256 * 1024;
// Random names collide only by chance, or where someone guessed one.
int const TEMPORARY_NAME_ATTEMPTS = 16;
// Paths come from the host: a named pipe's server behind one of them
// learns nothing of the worker's identity, which is the host's.
DWORD const OPEN_FLAGS = SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS;
// Accept only the gzip wrapper, with the largest window.
int const GZIP_WINDOW_BITS = 15 + 16;

// FILE_RENAME_INFO ends in the name's first character.
union RenameRecord {
    FILE_RENAME_INFO information;
    unsigned char bytes[sizeof(FILE_RENAME_INFO) + LONGEST_PATH * sizeof(wchar_t)];
};

struct Extraction {
    WidePath source;
    WidePath destination;
    WidePath folder;
    WidePath temporary;
    unsigned char input[CHUNK_SIZE];
    unsigned char output[CHUNK_SIZE];
    RenameRecord rename;
};

struct Output {
    HANDLE file;
    DiskReserve reserve;
    ServeProgress* progress;
};

bool write_chunk(Output& output, unsigned char const* data, DWORD size)
{
    if (size == 0) {
        return true;
    }
    if (!output.reserve.allow(size)) {
        return false;
    }
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(output.file, data, size, &written, nullptr) || written == 0) {
            return false;
        }
        data += written;
        size -= written;
    }
    output.progress->report();
    return true;
}

// A disk file hands over whole chunks until its end; 0 bytes at the end.
bool read_chunk(HANDLE source, unsigned char* buffer, DWORD& size, ServeProgress& progress)
{
    size = 0;
    if (!ReadFile(source, buffer, CHUNK_SIZE, &size, nullptr)) {
        return false;
    }
    progress.report();
    return true;
}

bool copy_rest(HANDLE source, Output& output, Extraction& extraction, DWORD already)
{
    DWORD size = already;
    while (size > 0) {
        if (!write_chunk(output, extraction.input, size)
            || !read_chunk(source, extraction.input, size, *output.progress)) {
            return false;
        }
    }
    return true;
}

// Zero bytes after the last member, as tape and block tools leave them.
bool rest_is_zero(HANDLE source, Extraction& extraction, unsigned char const* data, DWORD size,
                  ServeProgress& progress)
{
    for (;;) {
        for (DWORD index = 0; index < size; ++index) {
            if (data[index] != 0) {
                return false;
            }
        }
        if (!read_chunk(source, extraction.input, size, progress)) {
            return false;
        }
        if (size == 0) {
            return true;
        }
        data = extraction.input;
    }
}

// Every member of the stream is inflated, as gzip itself does for
// concatenated files; the data must end where a member ends, or in zeros.
bool inflate_rest(HANDLE source, Output& output, Extraction& extraction, DWORD already)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit2(&stream, GZIP_WINDOW_BITS) != Z_OK) {
        return false;
    }
    bool complete = false;
    bool member_ended = false;
    DWORD size = already;
    stream.next_in = extraction.input;
    stream.avail_in = size;
    for (;;) {
        if (stream.avail_in == 0) {
            if (!read_chunk(source, extraction.input, size, *output.progress)) {
                break;
            }
            if (size == 0) {
                complete = member_ended;
                break;
            }
            stream.next_in = extraction.input;
            stream.avail_in = size;
        }
        if (member_ended) {
            // A member starts with its magic bytes, never with a zero.
            if (stream.next_in[0] == 0) {
                complete = rest_is_zero(source, extraction, stream.next_in, stream.avail_in, *output.progress);
                break;
            }
            if (inflateReset(&stream) != Z_OK) {
                break;
            }
            member_ended = false;
        }
        stream.next_out = extraction.output;
        stream.avail_out = CHUNK_SIZE;
        int const status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            break;
        }
        if (!write_chunk(output, extraction.output, CHUNK_SIZE - stream.avail_out)) {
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

bool write_contents(HANDLE source, Output& output, Extraction& extraction)
{
    DWORD size = 0;
    if (!read_chunk(source, extraction.input, size, *output.progress)) {
        return false;
    }
    switch (recognise_format(extraction.input, size)) {
    case FORMAT_GZIP:
        return inflate_rest(source, output, extraction, size);
    case FORMAT_OTHER:
        return copy_rest(source, output, extraction, size);
    case FORMAT_UNDECODABLE:
        break;
    }
    return false;
}

// Pipes, consoles and other devices may never deliver data, or deliver it
// only once: only a regular disk file is a source.
HANDLE open_source(WidePath const& path)
{
    HANDLE file = CreateFileW(path.text, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN | OPEN_FLAGS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return file;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information)
        || (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        close_handle(file, INVALID_HANDLE_VALUE);
    }
    return file;
}

// A new file beside the destination, so that the final rename stays on one
// volume; its name goes to `temporary`.
HANDLE create_temporary_file(Extraction& extraction)
{
    size_t const folder_length = std::wcslen(extraction.folder.text);
    if (folder_length + TEMPORARY_NAME_LENGTH >= LONGEST_PATH) {
        return INVALID_HANDLE_VALUE;
    }
    std::wmemcpy(extraction.temporary.text, extraction.folder.text, folder_length);
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        if (!make_temporary_name(extraction.temporary.text + folder_length)) {
            return INVALID_HANDLE_VALUE;
        }
        HANDLE const file = CreateFileW(extraction.temporary.text, GENERIC_WRITE | DELETE, 0, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL | OPEN_FLAGS, nullptr);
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

// The open file takes the destination's name, never replacing a file that
// has it: nobody can put another file under the temporary name meanwhile.
bool rename_to(HANDLE file, WidePath const& destination, RenameRecord& rename)
{
    size_t const length = std::wcslen(destination.text);
    std::memset(&rename.information, 0, sizeof rename.information);
    rename.information.ReplaceIfExists = FALSE;
    rename.information.RootDirectory = nullptr;
    rename.information.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(rename.information.FileName, destination.text, length + 1);
    DWORD const size = static_cast<DWORD>(sizeof rename.information + length * sizeof(wchar_t));
    return SetFileInformationByHandle(file, FileRenameInfo, &rename.information, size) != 0;
}

// Renames the file while its deletion mark still stands, so that a worker
// killed at any moment leaves nothing: before the rename the temporary file
// goes, after it the destination. A file system that refuses to rename a
// file marked for deletion gets the mark cleared first and put back should
// the rename fail; a worker killed between the two leaves its temporary
// file, which the next worker to write into the folder removes.
bool rename_marked(HANDLE file, WidePath const& destination, RenameRecord& rename, bool& marked)
{
    if (rename_to(file, destination, rename)) {
        return true;
    }
    if (!marked || GetLastError() != ERROR_ACCESS_DENIED || !mark_for_deletion(file, false)) {
        return false;
    }
    marked = false;
    if (rename_to(file, destination, rename)) {
        return true;
    }
    marked = mark_for_deletion(file, true);
    return false;
}

// Commits the new name to the disk where the file system lets a folder be
// flushed (NTFS, FAT, exFAT and ReFS do); where it does not, the name may
// be lost in a power cut, and the data stay under the temporary name.
void flush_folder(WidePath const& folder)
{
    HANDLE handle = CreateFileW(folder.text, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | OPEN_FLAGS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        (void)FlushFileBuffers(handle);
        close_handle(handle, INVALID_HANDLE_VALUE);
    }
}

bool extract(Extraction& extraction, UINT code_page, char const* source, char const* destination,
             ServeProgress& progress)
{
    bool extracted = false;
    HANDLE source_file = INVALID_HANDLE_VALUE;
    Output output = {INVALID_HANDLE_VALUE, DiskReserve(), &progress};
    bool temporary_created = false;
    bool marked = false;

    if (source[0] == '\0' || destination[0] == '\0') {
        goto finish;
    }
    if (!make_full_path(destination, code_page, TEMPORARY_NAME_LENGTH, extraction.destination)
        || names_no_file(extraction.destination)) {
        goto finish;
    }
    // Checked first so that nothing is read for a request that must fail;
    // the rename below refuses an existing file all the same.
    if (GetFileAttributesW(extraction.destination.text) != INVALID_FILE_ATTRIBUTES) {
        goto finish;
    }
    if (!make_full_path(source, code_page, 0, extraction.source)) {
        goto finish;
    }
    source_file = open_source(extraction.source);
    if (source_file == INVALID_HANDLE_VALUE) {
        goto finish;
    }
    folder_of(extraction.destination, extraction.folder);
    if (!output.reserve.start(extraction.folder.text)) {
        goto finish;
    }
    output.file = create_temporary_file(extraction);
    if (output.file == INVALID_HANDLE_VALUE) {
        goto finish;
    }
    temporary_created = true;
    // Without the mark (a file system may refuse it) only a kill leaves the
    // temporary file behind.
    marked = mark_for_deletion(output.file, true);
    if (!write_contents(source_file, output, extraction)) {
        goto finish;
    }
    // The data reach the disk before the rename, and the rename before the
    // answer; each flush gets the whole stall limit.
    progress.report();
    if (!FlushFileBuffers(output.file)) {
        goto finish;
    }
    progress.report();
    if (!rename_marked(output.file, extraction.destination, extraction.rename, marked)) {
        goto finish;
    }
    temporary_created = false;
    progress.report();
    flush_folder(extraction.folder);
    progress.report();
    // A mark that will not go takes the destination with the handle.
    if (marked && !mark_for_deletion(output.file, false)) {
        goto finish;
    }
    marked = false;
    extracted = true;

finish:
    // A marked file goes with its handle, under whichever name it has.
    close_handle(output.file, INVALID_HANDLE_VALUE);
    close_handle(source_file, INVALID_HANDLE_VALUE);
    if (temporary_created && !marked) {
        (void)DeleteFileW(extraction.temporary.text);
    }
    return extracted;
}

} // namespace

DWORD extract_to_new_file(char const* source, char const* destination, UINT code_page, ServeProgress& progress)
{
    auto* extraction = static_cast<Extraction*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Extraction)));
    if (extraction == nullptr) {
        return 0;
    }
    bool const extracted = extract(*extraction, code_page, source, destination, progress);
    (void)HeapFree(GetProcessHeap(), 0, extraction);
    return extracted ? 1 : 0;
}
