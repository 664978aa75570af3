#include "unpack.h"

#include <archive_entry.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "archive_failure.h"
#include "archive_input.h"
#include "archive_members.h"
#include "beneath.h"
#include "commit.h"
#include "decoded_stream.h"
#include "disk_reserve.h"
#include "entry_names.h"
#include "failure.h"
#include "file_closer.h"
#include "formats.h"
#include "handle.h"
#include "made_tree.h"
#include "paths.h"
#include "source.h"
#include "temporary_name.h"
#include "tree.h"

namespace {

DWORD const CHUNK_SIZE = SourceReader::CHUNK_SIZE;
// Seconds from 1601, where file times count from, to 1970.
LONGLONG const UNIX_EPOCH_SECONDS = 11644473600LL;
// The temporary folder: to make entries in, list, flush, rename and remove.
ACCESS_MASK const TEMPORARY_FOLDER_ACCESS = DELETE | FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY
                                            | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

struct Paths {
    WidePath source;
    WidePath destination; // the new folder, without a trailing separator
    WidePath parent;      // its folder, with the separator
    unsigned char buffer[CHUNK_SIZE];
};

// Compression suffixes, and what a name ending in one stands for.
struct Suffix {
    wchar_t const* suffix;
    wchar_t const* replacement;
};

Suffix const SUFFIXES[] = {
    {L".tgz", L".tar"}, {L".taz", L".tar"},  {L".tbz2", L".tar"}, {L".tbz", L".tar"}, {L".txz", L".tar"},
    {L".tzst", L".tar"}, {L".gz", L""},      {L".bz2", L""},      {L".bz", L""},      {L".xz", L""},
    {L".lzma", L""},    {L".zst", L""},      {L".zstd", L""},     {L".lz4", L""},     {L".lz", L""},
    {L".z", L""},
};

bool ends_with_ignoring_case(std::wstring const& text, wchar_t const* suffix)
{
    size_t const length = std::wcslen(suffix);
    return text.size() > length && _wcsicmp(text.c_str() + text.size() - length, suffix) == 0;
}

// The name of the one file that a compressed stream becomes.
std::wstring single_file_name(WidePath const& source)
{
    wchar_t const* const separator = std::wcsrchr(source.text, L'\\');
    std::wstring name = separator != nullptr ? separator + 1 : source.text;
    for (Suffix const& suffix : SUFFIXES) {
        if (ends_with_ignoring_case(name, suffix.suffix)) {
            name.resize(name.size() - std::wcslen(suffix.suffix));
            return name + suffix.replacement;
        }
    }
    return name;
}

// libarchive is built with a 64-bit time_t on both architectures.
static_assert(sizeof(time_t) == 8, "time_t as libarchive has it");

bool entry_time(archive_entry* entry, FILETIME& time)
{
    if (!archive_entry_mtime_is_set(entry)) {
        return false;
    }
    LONGLONG const seconds = archive_entry_mtime(entry);
    long const nanoseconds = archive_entry_mtime_nsec(entry);
    // Outside what a file time holds, or a broken field.
    if (seconds < -UNIX_EPOCH_SECONDS || seconds > 900000000000LL || nanoseconds < 0 || nanoseconds >= 1000000000) {
        return false;
    }
    ULONGLONG const ticks = static_cast<ULONGLONG>(seconds + UNIX_EPOCH_SECONDS) * 10000000ULL
                            + static_cast<ULONGLONG>(nanoseconds / 100);
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return true;
}

bool decode_utf8_name(char const* bytes, std::wstring& name)
{
    int const length = bytes == nullptr ? 0 : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, -1, nullptr, 0);
    if (length <= 1) {
        return false;
    }
    name.assign(static_cast<size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, -1, &name[0], length) != length) {
        return false;
    }
    name.resize(static_cast<size_t>(length - 1));
    return true;
}

// The entry's name by its format's own rules; false when it cannot be
// known exactly.
bool entry_name(archive* reader, archive_entry* entry, std::wstring& name)
{
    int const format = archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK;
    // Names these formats leave open are taken as UTF-8, or not at all.
    if (format == ARCHIVE_FORMAT_AR || format == ARCHIVE_FORMAT_WARC) {
        return decode_utf8_name(archive_entry_pathname(entry), name);
    }
    wchar_t const* const wide = archive_entry_pathname_w(entry);
    if (wide == nullptr) {
        return false;
    }
    name = wide;
    return true;
}

// How deep an entry's path is: its elements.
size_t depth_of(std::wstring const& relative)
{
    size_t depth = 1;
    for (wchar_t character : relative) {
        depth += character == L'\\' ? 1 : 0;
    }
    return depth;
}

// The entries of one request, written into the temporary folder.
class Unpacker {
public:
    Unpacker(Paths& paths, MadeTree& tree, DiskReserve& reserve, FileCloser& closer, WorkProgress& progress)
        : paths(paths), tree(tree), reserve(reserve), closer(closer), progress(progress),
          destination_length(std::wcslen(paths.destination.text))
    {
    }

    // From `entry`, the first, whose header read answered `status`.
    bool unpack_entries(archive* reader, archive_entry* entry, int status);
    // The one file of a stream: `stream`'s data, or `reader`'s entry's, or
    // none (both null) for a stream that decodes to nothing.
    bool write_single_file(std::wstring const& name, DecodedStream* stream, archive* reader);

private:
    bool within_limits(std::wstring const& relative) const;
    bool write_entry_data(archive* reader, archive_entry* entry, HANDLE file);
    bool copy_file(std::wstring const& target, HANDLE file);
    // Hands a written file on to be timed, flushed and closed; a file that
    // failed is closed here, as it is.
    bool finish_file(HANDLE& file, bool written, FILETIME const* time);
    bool unpack_entry(archive* reader, archive_entry* entry);

    Paths& paths;
    MadeTree& tree;
    DiskReserve& reserve;
    FileCloser& closer;
    WorkProgress& progress;
    size_t const destination_length;
    DWORD entries = 0;
};

// No full path of an entry is ever built, but the tree must stay where the
// wide calls reach it: the destination's path and the entry's together.
bool Unpacker::within_limits(std::wstring const& relative) const
{
    return (destination_length + 1 + relative.size() <= LONGEST_TOTAL_PATH && depth_of(relative) <= LONGEST_ENTRY_DEPTH)
           || failed(EXEXTRA_ERROR_ARCHIVE_LIMIT);
}

bool Unpacker::finish_file(HANDLE& file, bool written, FILETIME const* time)
{
    if (!written) {
        close_handle(file, INVALID_HANDLE_VALUE);
        return false;
    }
    return closer.hand_over(file, time) || failed(reason_of_write_error(GetLastError()));
}

// The data in blocks at their offsets: the gaps of a sparse entry become
// zeros on the disk, and count against the reserve like data.
bool Unpacker::write_entry_data(archive* reader, archive_entry* entry, HANDLE file)
{
    bool const sparse = archive_entry_sparse_count(entry) > 0;
    LONGLONG end = 0;
    for (;;) {
        void const* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int const status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            return failed_in_archive(reader);
        }
        // Blocks that go back, or a gap in an entry that has none.
        if (offset < end || size > MAXDWORD || (offset > end && !sparse)) {
            return failed(EXEXTRA_ERROR_DAMAGED);
        }
        if (offset > end) {
            LARGE_INTEGER position;
            position.QuadPart = offset;
            if (!reserve.allow(static_cast<ULONGLONG>(offset - end))) {
                return false;
            }
            if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) {
                return failed(ERROR_WRITE_FAULT);
            }
        }
        if (!write_all(file, static_cast<unsigned char const*>(block), static_cast<DWORD>(size), reserve, progress)) {
            return false;
        }
        end = offset + static_cast<LONGLONG>(size);
    }
    // A sparse entry may end in a gap; any other must end where its data do,
    // or it was cut (the rest in another part of a split set, say).
    LONGLONG const size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : end;
    if (size < end || (size > end && !sparse)) {
        return failed(EXEXTRA_ERROR_DAMAGED);
    }
    if (size > end) {
        LARGE_INTEGER position;
        position.QuadPart = size;
        if (!reserve.allow(static_cast<ULONGLONG>(size - end))) {
            return false;
        }
        if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
            return failed(reason_of_write_error(GetLastError()));
        }
    }
    return true;
}

// A hard link becomes a copy of the earlier regular entry it names, read
// through the file this request made, relative to its folder.
bool Unpacker::copy_file(std::wstring const& target, HANDLE file)
{
    HANDLE source = tree.open_file(target);
    bool copied = source != INVALID_HANDLE_VALUE;
    while (copied) {
        DWORD read = 0;
        copied = ReadFile(source, paths.buffer, CHUNK_SIZE, &read, nullptr) != 0 || failed(ERROR_WRITE_FAULT);
        if (!copied || read == 0) {
            break;
        }
        copied = write_all(file, paths.buffer, read, reserve, progress);
    }
    close_handle(source, INVALID_HANDLE_VALUE);
    return copied;
}

bool Unpacker::unpack_entry(archive* reader, archive_entry* entry)
{
    if (is_archive_index(archive_format(reader), archive_entry_pathname(entry))) {
        return true;
    }
    std::wstring name;
    std::wstring relative;
    if (!entry_name(reader, entry, name)) {
        return failed(EXEXTRA_ERROR_UNDECODABLE_NAME);
    }
    if (!is_local_entry_name(name, relative)) {
        return failed(EXEXTRA_ERROR_UNSAFE_NAME);
    }
    if (!within_limits(relative)) {
        return false;
    }
    // No password can come with a request.
    if (archive_entry_is_encrypted(entry)) {
        return failed(EXEXTRA_ERROR_ENCRYPTED);
    }
    FILETIME time;
    bool const has_time = entry_time(entry, time);
    wchar_t const* const link = archive_entry_hardlink_w(entry);
    int const format = archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK;
    // An ar member's mode holds no type: every member is a file.
    auto const type = archive_entry_filetype(entry) == 0 && format == ARCHIVE_FORMAT_AR
                          ? AE_IFREG
                          : archive_entry_filetype(entry);
    if (link == nullptr && type == AE_IFDIR) {
        // The folder itself, as "./" in many tar files.
        return relative.empty() || tree.make_folder(relative, has_time ? &time : nullptr);
    }
    std::wstring target;
    if (relative.empty()) {
        // A file where the folder itself is.
        return failed(EXEXTRA_ERROR_DUPLICATE_ENTRY);
    }
    if (link == nullptr && type != AE_IFREG) {
        // Symbolic links, devices, FIFOs and sockets have no exact form here.
        return failed(EXEXTRA_ERROR_SPECIAL_ENTRY);
    }
    // A link whose data come with it (as newc cpio's last link of a file)
    // would leave the earlier links without them, unless every link carries them.
    bool const own_data = link != nullptr && archive_entry_size(entry) > 0 && links_carry_data(archive_format(reader));
    if (link != nullptr && !is_local_entry_name(link, target)) {
        return failed(EXEXTRA_ERROR_UNSAFE_NAME);
    }
    if (link != nullptr && archive_entry_size(entry) > 0 && !own_data) {
        return failed(EXEXTRA_ERROR_SPECIAL_ENTRY);
    }
    HANDLE file = tree.create_file(relative);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool const written =
        link != nullptr && !own_data ? copy_file(target, file) : write_entry_data(reader, entry, file);
    return finish_file(file, written, has_time ? &time : nullptr);
}

bool Unpacker::unpack_entries(archive* reader, archive_entry* entry, int status)
{
    for (;;) {
        if (status == ARCHIVE_EOF) {
            return true;
        }
        // A warning is a fault libarchive read past: it fails the request.
        if (status != ARCHIVE_OK) {
            return failed_in_archive(reader);
        }
        if (++entries > LONGEST_ENTRY_COUNT) {
            return failed(EXEXTRA_ERROR_ARCHIVE_LIMIT);
        }
        progress.report();
        if (!unpack_entry(reader, entry)) {
            return false;
        }
        status = archive_read_next_header(reader, &entry);
    }
}

bool Unpacker::write_single_file(std::wstring const& name, DecodedStream* stream, archive* reader)
{
    std::wstring relative;
    if (!is_local_entry_name(name, relative) || relative.empty()) {
        return failed(EXEXTRA_ERROR_UNSAFE_NAME);
    }
    if (!within_limits(relative)) {
        return false;
    }
    HANDLE file = tree.create_file(relative);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool written = true;
    for (;;) {
        DWORD produced = 0;
        if (stream != nullptr) {
            written = stream->read(paths.buffer, CHUNK_SIZE, produced);
        } else if (reader != nullptr) {
            la_ssize_t const size = archive_read_data(reader, paths.buffer, CHUNK_SIZE);
            written = size >= 0 || failed_in_archive(reader);
            produced = written ? static_cast<DWORD>(size) : 0;
        }
        if (!written || produced == 0) {
            break;
        }
        written = write_all(file, paths.buffer, produced, reserve, progress);
        if (!written) {
            break;
        }
    }
    return finish_file(file, written, nullptr);
}

// Zips made on Linux often hold UTF-8 names without the zip's mark for it:
// an archive whose unmarked names are all UTF-8 is read so, and one with
// any unmarked name that is not is read in the code page of DOS throughout,
// as the format fixes. Only the headers are read to tell.
bool unmarked_names_are_utf8(archive* reader, archive_entry* entry, int status)
{
    for (;;) {
        if (status == ARCHIVE_EOF || status < ARCHIVE_WARN) {
            return true;
        }
        if (archive_entry_pathname_w(entry) == nullptr) {
            return false;
        }
        status = archive_read_next_header(reader, &entry);
    }
}

// The source from its start again, for a second reading.
bool rewind(SourceReader& source, DecodedStream* stream, SourceFormat const& format)
{
    return source.seek(0) && source.fill(SIGNATURE_BYTES) && (stream == nullptr || stream->open(source, format.stream));
}

// The entries of the source, or its one decoded file: what the source is
// decides which.
bool unpack_source(SourceReader& source, Unpacker& unpacker, Paths& paths)
{
    if (!source.fill(SIGNATURE_BYTES)) {
        return false;
    }
    bool const whole = source.available() == source.size();
    SourceFormat const format = recognise_format(source.data(), source.available(), whole);
    if (format.kind == SOURCE_UNDECODABLE) {
        return failed(EXEXTRA_ERROR_UNSUPPORTED_METHOD);
    }
    bool const decoded_here = format.kind == SOURCE_STREAM;
    DecodedStream stream;
    if (decoded_here && !stream.open(source, format.stream)) {
        return false;
    }
    ArchiveInput input(source, decoded_here ? &stream : nullptr);
    archive* reader = input.open_archive(false);
    archive_entry* entry = nullptr;
    // The format is known once its first header is read.
    int status = reader != nullptr ? archive_read_next_header(reader, &entry) : ARCHIVE_FATAL;
    if (reader != nullptr && (archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP) {
        bool const utf8 = unmarked_names_are_utf8(reader, entry, status);
        input.close();
        reader = rewind(source, decoded_here ? &stream : nullptr, format) ? input.open_archive(!utf8) : nullptr;
        status = reader != nullptr ? archive_read_next_header(reader, &entry) : ARCHIVE_FATAL;
    }
    bool const no_entry = status == ARCHIVE_EOF;
    // An input that no reader takes is tried as one stream below, without a
    // reason given for the archive it is not. A failed reading has given
    // its reason already; else only memory can fail an open.
    if (reader == nullptr && !input.unrecognised()) {
        return failed(ERROR_NOT_ENOUGH_MEMORY);
    }
    bool archive = reader != nullptr && !input.unrecognised();
    if (archive) {
        if (!unpacker.unpack_entries(reader, entry, status)) {
            return false;
        }
        if (input.ends_cleanly()) {
            return true;
        }
        // The end of an archive and nothing before it, followed by more (a
        // disk image starts with a block of zeros, tar's end): no archive.
        if (!no_entry) {
            return failed(EXEXTRA_ERROR_DAMAGED);
        }
        archive = false;
    }
    // Not an archive at all: a compressed stream becomes one file, anything
    // else is refused.
    if (format.kind != SOURCE_STREAM && format.kind != SOURCE_FILTERED) {
        return failed(EXEXTRA_ERROR_UNKNOWN_FORMAT);
    }
    input.close();
    if (!rewind(source, decoded_here ? &stream : nullptr, format)) {
        return false;
    }
    std::wstring const name = single_file_name(paths.source);
    if (decoded_here) {
        return unpacker.write_single_file(name, &stream, nullptr);
    }
    reader = input.open_single_stream();
    if (reader == nullptr) {
        return failed(ERROR_NOT_ENOUGH_MEMORY);
    }
    int const header = archive_read_next_header(reader, &entry);
    if (input.decodes_to_nothing(header)) {
        return unpacker.write_single_file(name, nullptr, nullptr);
    }
    if (header != ARCHIVE_OK) {
        return failed_in_archive(reader);
    }
    return (archive_filter_count(reader) >= 2 || failed(EXEXTRA_ERROR_UNKNOWN_FORMAT))
           && unpacker.write_single_file(name, nullptr, reader);
}

// The destination's own path and its parent's, both in the extended-length
// form, for paths of any length below it.
bool destination_paths(char const* destination, UINT code_page, Paths& paths)
{
    if (!make_full_path(destination, code_page, 0, paths.destination)
        || !make_extended_path(paths.destination)) {
        return false;
    }
    size_t length = std::wcslen(paths.destination.text);
    while (length > 0 && paths.destination.text[length - 1] == L'\\') {
        paths.destination.text[--length] = L'\0';
    }
    // A drive's or share's root has no parent to be made in.
    wchar_t const* const separator = std::wcsrchr(paths.destination.text, L'\\');
    if (separator == nullptr || separator[1] == L'\0' || names_no_file(paths.destination)) {
        return failed(ERROR_INVALID_NAME);
    }
    folder_of(paths.destination, paths.parent);
    return true;
}

bool unpack(Paths& paths, UINT code_page, char const* source_path, char const* destination, WorkProgress& progress)
{
    bool unpacked = false;
    SourceReader source(progress);
    DiskReserve reserve;
    HANDLE parent = INVALID_HANDLE_VALUE;
    HANDLE folder = INVALID_HANDLE_VALUE;
    MadeTree* tree = nullptr;
    FileCloser* closer = nullptr;
    Unpacker* unpacker = nullptr;

    if (source_path[0] == '\0') {
        (void)failed(ERROR_INVALID_NAME);
        goto finish;
    }
    if (!destination_paths(destination, code_page, paths)) {
        goto finish;
    }
    parent = open_destination_folder(paths.parent);
    if (parent == INVALID_HANDLE_VALUE || !is_free_beneath(parent, std::wcsrchr(paths.destination.text, L'\\') + 1)) {
        goto finish;
    }
    if (!make_full_path(source_path, code_page, 0, paths.source) || !source.open(paths.source)) {
        goto finish;
    }
    remove_leftovers(parent, progress);
    if (!reserve.start(paths.parent.text, parent) || !reserve.allow_entry()) {
        goto finish;
    }
    // Held without delete sharing, so that nobody can rename or replace it
    // while it fills.
    folder = create_temporary_beneath(parent, BENEATH_FOLDER, TEMPORARY_FOLDER_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (folder == INVALID_HANDLE_VALUE) {
        goto finish;
    }
    tree = new (std::nothrow) MadeTree(folder, reserve, progress);
    closer = new (std::nothrow) FileCloser(progress);
    unpacker = tree != nullptr && closer != nullptr ? new (std::nothrow) Unpacker(paths, *tree, reserve, *closer, progress)
                                                    : nullptr;
    if (unpacker == nullptr) {
        (void)failed(ERROR_NOT_ENOUGH_MEMORY);
        goto finish;
    }
    if (!unpack_source(source, *unpacker, paths)) {
        goto finish;
    }
    // Every file on the disk, then every folder, each without the device's
    // cache where the system can; then the one full flush for all of them.
    if (!closer->finish()) {
        (void)failed(reason_of_write_error(GetLastError()));
        goto finish;
    }
    if (!tree->finish_folders()) {
        goto finish;
    }
    progress.report();
    if (!FlushFileBuffers(folder)) {
        (void)failed(reason_of_write_error(GetLastError()));
        goto finish;
    }
    // Whole or not at all: the folder takes its name once everything is in,
    // and never replaces one that appeared meanwhile.
    progress.report();
    if (!rename_handle(folder, paths.destination)) {
        (void)failed(reason_of_write_error(GetLastError()));
        goto finish;
    }
    progress.report();
    flush_folder(parent);
    unpacked = true;

finish:
    delete unpacker;
    // What is still in flight is closed, unflushed, before anything is removed.
    delete closer;
    delete tree;
    if (!unpacked && folder != INVALID_HANDLE_VALUE) {
        (void)remove_held_tree(folder, progress);
    }
    close_handle(folder, INVALID_HANDLE_VALUE);
    close_handle(parent, INVALID_HANDLE_VALUE);
    source.close();
    return unpacked;
}

} // namespace

bool names_folder(char const* destination)
{
    size_t const length = std::strlen(destination);
    return length > 0 && (destination[length - 1] == '\\' || destination[length - 1] == '/');
}

DWORD unpack_to_new_folder(char const* source, char const* destination, UINT code_page, WorkProgress& progress)
{
    auto* paths = static_cast<Paths*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Paths)));
    if (paths == nullptr) {
        return fail_request(ERROR_NOT_ENOUGH_MEMORY);
    }
    bool const unpacked = unpack(*paths, code_page, source, destination, progress);
    (void)HeapFree(GetProcessHeap(), 0, paths);
    return unpacked ? 1 : 0;
}
