#ifndef EXEXTRA_WORKER_FORMATS_H
#define EXEXTRA_WORKER_FORMATS_H

#include <windows.h>

#include "streams/stream_codecs.h"

// What the first bytes of a source say about it.
enum SourceKind {
    SOURCE_STREAM,      // a compressed stream the worker decodes itself (`stream`)
    SOURCE_FILTERED,    // a compressed stream that only libarchive decodes: compress (.Z), legacy lz4
    SOURCE_CONTAINER,   // an archive of many files that compresses them: zip, 7z, rar, cab, lha
    SOURCE_UNDECODABLE, // compressed in a format nothing here decodes: refused, never copied
    SOURCE_OTHER,       // anything else, uncompressed archives (tar, cpio, ISO 9660, ar) among them
};

struct SourceFormat {
    SourceKind kind;
    StreamFormat stream;
};

// How many bytes from the source's start recognise_format wants to see: the
// signatures, and the skippable frames that may stand before a zstd or lz4
// frame.
DWORD const SIGNATURE_BYTES = 64 * 1024;

// `size` bytes from the start of the source, `complete` when they are all
// of it. Each format is recognised by every byte its signature fixes, so
// that text which merely begins like one is taken for text.
SourceFormat recognise_format(unsigned char const* start, DWORD size, bool complete);

#endif
