#include "extract.h"

#include <cwchar>

#include "archive_failure.h"
#include "archive_input.h"
#include "commit.h"
#include "decoded_stream.h"
#include "disk_reserve.h"
#include "failure.h"
#include "formats.h"
#include "handle.h"
#include "paths.h"
#include "source.h"
#include "temporary_name.h"
#include "tree.h"

namespace {

DWORD const CHUNK_SIZE = SourceReader::CHUNK_SIZE;

struct Extraction {
    WidePath source;
    WidePath destination;
    WidePath folder;
    unsigned char output[CHUNK_SIZE];
};

struct Output {
    HANDLE file;
    DiskReserve reserve;
    WorkProgress* progress;
};

bool write_chunk(Output& output, unsigned char const* data, DWORD size)
{
    return write_all(output.file, data, size, output.reserve, *output.progress);
}

// What was read to recognise the format counts as the start of the copy.
bool copy_rest(SourceReader& source, Output& output)
{
    do {
        if (!source.fill(CHUNK_SIZE) || !write_chunk(output, source.data(), source.available())) {
            return false;
        }
        source.consume(source.available());
    } while (!source.at_end());
    return true;
}

bool decode_stream(SourceReader& source, StreamFormat format, Output& output, unsigned char* buffer)
{
    DecodedStream stream;
    if (!stream.open(source, format)) {
        return false;
    }
    for (;;) {
        DWORD produced = 0;
        if (!stream.read(buffer, CHUNK_SIZE, produced)) {
            return false;
        }
        if (produced == 0) {
            return true;
        }
        if (!write_chunk(output, buffer, produced)) {
            return false;
        }
    }
}

// compress and legacy lz4, which only libarchive decodes; neither format
// marks its end or carries a checksum.
bool decode_filtered(SourceReader& source, Output& output, unsigned char* buffer)
{
    ArchiveInput input(source, nullptr);
    archive* const reader = input.open_single_stream();
    if (reader == nullptr) {
        return failed(ERROR_NOT_ENOUGH_MEMORY);
    }
    archive_entry* entry = nullptr;
    int const status = archive_read_next_header(reader, &entry);
    if (input.decodes_to_nothing(status)) {
        return true;
    }
    if (status != ARCHIVE_OK) {
        return failed_in_archive(reader);
    }
    if (archive_filter_count(reader) < 2) {
        return failed(EXEXTRA_ERROR_DAMAGED);
    }
    for (;;) {
        la_ssize_t const size = archive_read_data(reader, buffer, CHUNK_SIZE);
        if (size < 0) {
            return failed_in_archive(reader);
        }
        if (size == 0) {
            return true;
        }
        if (!write_chunk(output, buffer, static_cast<DWORD>(size))) {
            return false;
        }
    }
}

bool write_contents(SourceReader& source, Output& output, Extraction& extraction)
{
    if (!source.fill(SIGNATURE_BYTES)) {
        return false;
    }
    bool const whole = source.available() == source.size();
    SourceFormat const format = recognise_format(source.data(), source.available(), whole);
    switch (format.kind) {
    case SOURCE_STREAM:
        return decode_stream(source, format.stream, output, extraction.output);
    case SOURCE_FILTERED:
        return decode_filtered(source, output, extraction.output);
    case SOURCE_OTHER:
        return copy_rest(source, output);
    case SOURCE_CONTAINER:
        // An archive of many files has no one file to become: unpack it into a folder.
        return failed(EXEXTRA_ERROR_NEEDS_FOLDER);
    case SOURCE_UNDECODABLE:
        break;
    }
    return failed(EXEXTRA_ERROR_UNSUPPORTED_METHOD);
}

bool extract(Extraction& extraction, UINT code_page, char const* source_path, char const* destination,
             WorkProgress& progress)
{
    bool extracted = false;
    SourceReader source(progress);
    Output output = {INVALID_HANDLE_VALUE, DiskReserve(), &progress};
    HANDLE folder = INVALID_HANDLE_VALUE;
    bool temporary_created = false;
    bool marked = false;

    if (source_path[0] == '\0' || destination[0] == '\0') {
        (void)failed(ERROR_INVALID_NAME);
        goto finish;
    }
    if (!make_full_path(destination, code_page, TEMPORARY_NAME_LENGTH, extraction.destination)) {
        goto finish;
    }
    if (names_no_file(extraction.destination)) {
        (void)failed(ERROR_INVALID_NAME);
        goto finish;
    }
    folder_of(extraction.destination, extraction.folder);
    folder = open_destination_folder(extraction.folder);
    // Checked first so that nothing is read for a request that must fail;
    // the rename below refuses an existing file all the same.
    if (folder == INVALID_HANDLE_VALUE
        || !is_free_beneath(folder, std::wcsrchr(extraction.destination.text, L'\\') + 1)) {
        goto finish;
    }
    if (!make_full_path(source_path, code_page, 0, extraction.source) || !source.open(extraction.source)) {
        goto finish;
    }
    if (!output.reserve.start(extraction.folder.text, folder)) {
        goto finish;
    }
    remove_leftovers(folder, progress);
    output.file = create_temporary_beneath(folder, BENEATH_FILE, GENERIC_WRITE | DELETE, 0);
    if (output.file == INVALID_HANDLE_VALUE) {
        goto finish;
    }
    temporary_created = true;
    // Without the mark (a file system may refuse it) only a kill leaves the
    // temporary file behind.
    marked = mark_for_deletion(output.file, true);
    if (!write_contents(source, output, extraction)) {
        goto finish;
    }
    // The data reach the disk before the rename, and the rename before the
    // answer; each flush gets the whole stall limit.
    progress.report();
    if (!FlushFileBuffers(output.file)) {
        (void)failed(reason_of_write_error(GetLastError()));
        goto finish;
    }
    progress.report();
    if (!rename_marked(output.file, extraction.destination, marked)) {
        (void)failed(reason_of_write_error(GetLastError()));
        goto finish;
    }
    temporary_created = false;
    progress.report();
    flush_folder(folder);
    progress.report();
    // A mark that will not go takes the destination with the handle.
    if (marked && !mark_for_deletion(output.file, false)) {
        (void)failed(ERROR_WRITE_FAULT);
        goto finish;
    }
    marked = false;
    extracted = true;

finish:
    // A marked file goes with its handle, under whichever name it has. One
    // that could not be marked is asked once more, through its own handle;
    // should that fail too, the next worker's sweep takes it.
    if (temporary_created && !marked) {
        (void)mark_for_deletion(output.file, true);
    }
    close_handle(output.file, INVALID_HANDLE_VALUE);
    close_handle(folder, INVALID_HANDLE_VALUE);
    source.close();
    return extracted;
}

} // namespace

DWORD extract_to_new_file(char const* source, char const* destination, UINT code_page, WorkProgress& progress)
{
    auto* extraction = static_cast<Extraction*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Extraction)));
    if (extraction == nullptr) {
        return fail_request(ERROR_NOT_ENOUGH_MEMORY);
    }
    bool const extracted = extract(*extraction, code_page, source, destination, progress);
    (void)HeapFree(GetProcessHeap(), 0, extraction);
    return extracted ? 1 : 0;
}
