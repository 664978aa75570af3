#include "unpack.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "archives/archive_failure.h"
#include "archives/archive_input.h"
#include "archives/entry_fields.h"
#include "handle.h"
#include "output/beneath.h"
#include "output/commit.h"
#include "output/tree.h"
#include "request/failure.h"
#include "source/paths.h"
#include "source/source.h"
#include "streams/formats.h"
#include "unpacker.h"

namespace {

DWORD const CHUNK_SIZE = SourceReader::CHUNK_SIZE;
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
    unpacker = tree != nullptr && closer != nullptr ? new (std::nothrow) Unpacker(paths.destination, paths.buffer, *tree, reserve, *closer, progress)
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
