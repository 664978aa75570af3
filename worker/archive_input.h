#ifndef EXEXTRA_WORKER_ARCHIVE_INPUT_H
#define EXEXTRA_WORKER_ARCHIVE_INPUT_H

#include <windows.h>

#include <archive.h>

#include "decoded_stream.h"
#include "source.h"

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
    // The decoded data left after the archive's end: true when the stream
    // then checks out to its end and what it holds there is zeros.
    bool rest_is_empty();

private:
    static la_ssize_t read_source(archive* reader, void* input, void const** buffer);
    static la_ssize_t read_stream(archive* reader, void* input, void const** buffer);
    static la_int64_t skip_source(archive* reader, void* input, la_int64_t request);
    static la_int64_t seek_source(archive* reader, void* input, la_int64_t offset, int whence);
    // The callbacks for `reader`, made and supported as the caller chose, and the open.
    archive* open_with_callbacks();

    SourceReader& source;
    DecodedStream* stream;
    archive* reader = nullptr;
    unsigned char* buffer = nullptr;
    bool read_failed = false;
};

#endif
