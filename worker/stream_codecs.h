#ifndef EXEXTRA_WORKER_STREAM_CODECS_H
#define EXEXTRA_WORKER_STREAM_CODECS_H

#include <windows.h>

#include <exextra.h>

// The single-stream compressions the worker decodes with their own
// libraries, so that every member is checked against the format's own
// checksums and the worker sees exactly where each one ends.
enum StreamFormat { STREAM_GZIP, STREAM_BZIP2, STREAM_XZ, STREAM_LZMA, STREAM_ZSTD, STREAM_LZ4, STREAM_LZIP };

enum CodecStatus { CODEC_MORE, CODEC_MEMBER_END, CODEC_FAILED };

// One member (or frame, or stream) of a compressed file at a time.
class StreamCodec {
public:
    virtual ~StreamCodec() = default;

    // How many bytes starts_member needs to see.
    virtual DWORD signature_size() const = 0;
    // Whether what follows a member starts another one.
    virtual bool starts_member(unsigned char const* data, DWORD size) const = 0;
    // Zero bytes may stand between members in multiples of this (xz's
    // stream padding); 0 where the format has none.
    virtual DWORD padding_unit() const { return 0; }
    virtual bool begin_member() = 0;
    // Decodes from `input` to `output`, moving both on: CODEC_MEMBER_END once
    // the member is whole and its checks hold.
    virtual CodecStatus decode(unsigned char const*& input, DWORD& input_size, unsigned char*& output,
                               DWORD& output_size) = 0;

    // Why decode answered CODEC_FAILED, or begin_member false: damaged data
    // unless the library said otherwise (memory, a method or check it lacks).
    DWORD failure() const { return reason; }

protected:
    CodecStatus failed_with(DWORD why)
    {
        reason = why;
        return CODEC_FAILED;
    }

private:
    DWORD reason = EXEXTRA_ERROR_DAMAGED;
};

// A frame that carries no data, which zstd and lz4 let stand beside their
// own: a little-endian magic 0x184D2A50 to 0x184D2A5F, then its size.
bool is_skippable_frame(unsigned char const* data, DWORD size);

// A codec for `format`, or null when none can be made.
StreamCodec* make_stream_codec(StreamFormat format);

#endif
