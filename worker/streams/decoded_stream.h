#ifndef EXEXTRA_WORKER_DECODED_STREAM_H
#define EXEXTRA_WORKER_DECODED_STREAM_H

#include <windows.h>

#include "source/source.h"
#include "streams/stream_codecs.h"

// The decoded data of a compressed source, read from its start: every
// member of a concatenated file, each checked in full; zero bytes after the
// last member are taken as the end, as gzip -d takes them, and anything else
// after it fails, as do a cut member and a broken check. Between xz streams
// zeros may stand in multiples of four, xz's stream padding.
class DecodedStream {
public:
    DecodedStream() = default;
    ~DecodedStream() { close(); }
    DecodedStream(DecodedStream const&) = delete;
    DecodedStream& operator=(DecodedStream const&) = delete;

    // `source` stands at the first member's start and outlives the stream.
    bool open(SourceReader& source, StreamFormat format);
    void close();

    // Up to `size` decoded bytes into `buffer`: `produced` is 0 only at the
    // stream's end, which is reached once the whole source checked out.
    // False on any fault.
    bool read(unsigned char* buffer, DWORD size, DWORD& produced);

private:
    bool start_member();
    // Consumes the zero bytes that stand at the source's position.
    bool skip_zeros(ULONGLONG& count);

    SourceReader* source = nullptr;
    StreamCodec* codec = nullptr;
    bool first = true;
    bool in_member = false;
    bool ended = false;
};

#endif
