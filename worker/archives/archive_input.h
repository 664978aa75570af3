#ifndef EXEXTRA_WORKER_ARCHIVE_INPUT_H
#define EXEXTRA_WORKER_ARCHIVE_INPUT_H

#include <windows.h>

#include <archive.h>

#include "archives/archive_end.h"
#include "source/source.h"
#include "streams/decoded_stream.h"

// libarchive over the request's source: the source's own bytes, in which
// libarchive may seek (7z and zip read their directories that way), or the
// decoded data of a compressed stream, which it reads from start to end.
class ArchiveInput {
public:
    // `stream` null: the source's own bytes.
    ArchiveInput(SourceReader& source, DecodedStream* stream) : source(source), stream(stream) {}
    ~ArchiveInput() { close(); }
    ArchiveInput(ArchiveInput const&) = delete;
    ArchiveInput& operator=(ArchiveInput const&) = delete;

    // A reader of every archive format the worker unpacks; null on failure.
    // Over the source's own bytes it also takes the compressions only
    // libarchive decodes (compress, legacy lz4) and uuencoding. Unmarked zip
    // names are read as UTF-8, or with `dos_zip_names` in the code page of
    // DOS, the zip format's own.
    archive* open_archive(bool dos_zip_names);
    // A reader whose one entry is the decoded data of a compress or legacy
    // lz4 source, or that has no entry at all for one that decodes to
    // nothing (see decodes_to_nothing).
    archive* open_single_stream();
    void close();

    // Whether the stream of open_single_stream, whose first header read
    // answered `status`, decoded to nothing, without a fault: as the
    // native tools take it, an empty file.
    bool decodes_to_nothing(int status) const;

    // Whether libarchive gave up, in opening or at the first entry, because
    // no format it reads fits: only then is the input not an archive,
    // rather than a broken one.
    bool unrecognised() const;
    // Once libarchive's reader has reached the archive's end: whether what
    // follows the end, from exactly where the reader stopped, is what the
    // format lets follow it (archive_end.h). A compressed stream is read to
    // its end, and must check out there; the source's own bytes are judged
    // after the formats that mark their end.
    bool ends_cleanly();

private:
    class HeldThenDecoded;
    class SourceFrom;
    class FilteredFrom;

    static la_ssize_t read_source(archive* reader, void* input, void const** buffer);
    static la_ssize_t read_stream(archive* reader, void* input, void const** buffer);
    static la_int64_t skip_source(archive* reader, void* input, la_int64_t request);
    static la_int64_t seek_source(archive* reader, void* input, la_int64_t offset, int whence);
    // The callbacks for `reader`, made and supported as the caller chose, and the open.
    archive* open_with_callbacks();
    // Keeps what of the decoded data at `offset` is an ISO 9660 image's
    // primary volume descriptor, should the archive be one.
    void note_decoded(unsigned char const* data, ULONGLONG offset, DWORD size);
    // What still belongs to the archive after `end`, where its reader stopped.
    ULONGLONG belonging_after(int format, ULONGLONG end) const;

    SourceReader& source;
    DecodedStream* stream;
    archive* reader = nullptr;
    // The last two chunks of decoded data handed to libarchive, which keeps
    // a chunk until the next read: what it read ahead but did not consume
    // is in them. Each with its offset in the decoded data.
    unsigned char* buffers[2] = {nullptr, nullptr};
    ULONGLONG buffer_start[2] = {0, 0};
    DWORD buffer_size[2] = {0, 0};
    int current = 0;
    ULONGLONG handed = 0;
    unsigned char volume_descriptor[VOLUME_DESCRIPTOR_SIZE] = {};
    bool read_failed = false;
};

#endif
