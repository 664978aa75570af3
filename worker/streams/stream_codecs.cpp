/*
 * Wraps zlib, bzip2, liblzma, zstd and lz4 behind one interface that decodes a compressed file
 * member by member. make_stream_codec picks the class; begin_member has to succeed before the
 * first decode of each member, and decode is then called with fresh input or output room until it
 * answers CODEC_MEMBER_END or CODEC_FAILED. Each decode moves the caller's pointers past what was
 * used, so input behind a member's end stays for starts_member to look at. CODEC_MORE may come
 * without progress, so noticing that the source has run out is left to the caller.
 */
#include "streams/stream_codecs.h"

#include <cstring>
#include <new>

#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace {

// The length is compared first, so memcmp does not read past data shorter than the signature.
bool starts_with(unsigned char const* data, DWORD size, unsigned char const* signature, DWORD length)
{
    return size >= length && std::memcmp(data, signature, length) == 0;
}

// Keeps one inflate state for all members; `started` records whether it exists and so whether
// inflateEnd is owed.
class GzipCodec : public StreamCodec {
public:
    ~GzipCodec() override
    {
        if (started) {
            (void)inflateEnd(&stream);
        }
    }
    DWORD signature_size() const override { return 2; }
    bool starts_member(unsigned char const* data, DWORD size) const override
    {
        unsigned char const MAGIC[2] = {0x1F, 0x8B};
        return starts_with(data, size, MAGIC, 2);
    }
    bool begin_member() override
    {
        // Later members reuse the state: inflateReset keeps the allocations and the gzip setting
        // made by the first call.
        if (started) {
            return inflateReset(&stream) == Z_OK;
        }
        // Null allocator fields make zlib use its own, and inflateInit2 reads next_in and
        // avail_in, so they must be set as well.
        std::memset(&stream, 0, sizeof stream);
        // The gzip wrapper only, with the largest window.
        started = inflateInit2(&stream, 15 + 16) == Z_OK;
        return started;
    }
    CodecStatus decode(unsigned char const*& input, DWORD& input_size, unsigned char*& output,
                       DWORD& output_size) override
    {
        stream.next_in = const_cast<Bytef*>(input);
        stream.avail_in = input_size;
        stream.next_out = output;
        stream.avail_out = output_size;
        int const status = inflate(&stream, Z_NO_FLUSH);
        // Written back whatever the status, so the caller's view matches what inflate took and
        // produced.
        input = stream.next_in;
        input_size = stream.avail_in;
        output = stream.next_out;
        output_size = stream.avail_out;
        if (status == Z_STREAM_END) {
            return CODEC_MEMBER_END;
        }
        // Z_BUF_ERROR only means that no progress was possible with this input and room; the state
        // stays good for another call.
        if (status == Z_OK || status == Z_BUF_ERROR) {
            return CODEC_MORE;
        }
        return failed_with(status == Z_MEM_ERROR ? ERROR_NOT_ENOUGH_MEMORY : EXEXTRA_ERROR_DAMAGED);
    }

private:
    z_stream stream;
    bool started = false;
};

// libbzip2 has no reset, so each member gets a new decompressor and `started` tells whether one is
// live.
class Bzip2Codec : public StreamCodec {
public:
    ~Bzip2Codec() override { finish(); }
    DWORD signature_size() const override { return 4; }
    bool starts_member(unsigned char const* data, DWORD size) const override
    {
        // The fourth byte is the block size digit: "BZh9" starts a member, "BZh0" does not.
        return size >= 4 && std::memcmp(data, "BZh", 3) == 0 && data[3] >= '1' && data[3] <= '9';
    }
    bool begin_member() override
    {
        // Has to come before the memset, which would wipe the pointer to the earlier member's
        // state and leak it.
        finish();
        std::memset(&stream, 0, sizeof stream);
        // The zeros ask for no messages and for the faster algorithm, which takes more memory than
        // the small one.
        started = BZ2_bzDecompressInit(&stream, 0, 0) == BZ_OK;
        return started;
    }
    CodecStatus decode(unsigned char const*& input, DWORD& input_size, unsigned char*& output,
                       DWORD& output_size) override
    {
        stream.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(input));
        stream.avail_in = input_size;
        stream.next_out = reinterpret_cast<char*>(output);
        stream.avail_out = output_size;
        int const status = BZ2_bzDecompress(&stream);
        input = reinterpret_cast<unsigned char const*>(stream.next_in);
        input_size = stream.avail_in;
        output = reinterpret_cast<unsigned char*>(stream.next_out);
        output_size = stream.avail_out;
        if (status == BZ_STREAM_END) {
            return CODEC_MEMBER_END;
        }
        // Also the answer when more input or room is needed; libbzip2 has no separate status for a
        // call without progress.
        if (status == BZ_OK) {
            return CODEC_MORE;
        }
        return failed_with(status == BZ_MEM_ERROR ? ERROR_NOT_ENOUGH_MEMORY : EXEXTRA_ERROR_DAMAGED);
    }

private:
    // Clears `started`, so begin_member and the destructor can both call it without ending the
    // same state twice.
    void finish()
    {
        if (started) {
            (void)BZ2_bzDecompressEnd(&stream);
            started = false;
        }
    }

    bz_stream stream;
    bool started = false;
};

// liblzma, for xz streams, .lzma files and the LZMA data inside lzip members.
class LzmaStream {
public:
    // All zeros is liblzma's initial state, which lzma_end accepts even if no decoder was ever set
    // up.
    LzmaStream() { std::memset(&stream, 0, sizeof stream); }
    ~LzmaStream() { lzma_end(&stream); }
    LzmaStream(LzmaStream const&) = delete;
    LzmaStream& operator=(LzmaStream const&) = delete;

    // Runs whichever decoder was last set up on `stream`; the caller does that first, through the
    // public member.
    CodecStatus run(unsigned char const*& input, DWORD& input_size, unsigned char*& output, DWORD& output_size)
    {
        stream.next_in = input;
        stream.avail_in = input_size;
        stream.next_out = output;
        stream.avail_out = output_size;
        // LZMA_RUN is used even for the last input, so a cut stream shows as CODEC_MORE without
        // progress, not as an error.
        lzma_ret const status = lzma_code(&stream, LZMA_RUN);
        // Kept for failure(), because CodecStatus has no room for the cause.
        last = status;
        input = stream.next_in;
        // The narrowing loses nothing: the count began as a DWORD and lzma_code only lowers it.
        input_size = static_cast<DWORD>(stream.avail_in);
        output = stream.next_out;
        output_size = static_cast<DWORD>(stream.avail_out);
        if (status == LZMA_STREAM_END) {
            return CODEC_MEMBER_END;
        }
        // LZMA_BUF_ERROR is a call that could not progress, and decoding can go on after it. Any
        // other status, the unsupported check among them, ends the member.
        return status == LZMA_OK || status == LZMA_BUF_ERROR ? CODEC_MORE : CODEC_FAILED;
    }

    // Why the last run failed.
    DWORD failure() const
    {
        switch (last) {
        case LZMA_MEM_ERROR:
        case LZMA_MEMLIMIT_ERROR:
            return ERROR_NOT_ENOUGH_MEMORY;
        case LZMA_OPTIONS_ERROR:
        // Reaches here only from a decoder set up with LZMA_TELL_UNSUPPORTED_CHECK, as XzCodec
        // does.
        case LZMA_UNSUPPORTED_CHECK:
            return EXEXTRA_ERROR_UNSUPPORTED_METHOD;
        default:
            return EXEXTRA_ERROR_DAMAGED;
        }
    }

    lzma_stream stream;
    lzma_ret last = LZMA_OK;
};

// A codec whose members liblzma decodes whole: xz streams and .lzma files.
class LzmaCodec : public StreamCodec {
public:
    CodecStatus decode(unsigned char const*& input, DWORD& input_size, unsigned char*& output,
                       DWORD& output_size) override
    {
        CodecStatus const status = lzma.run(input, input_size, output, output_size);
        return status == CODEC_FAILED ? failed_with(lzma.failure()) : status;
    }

protected:
    // Shared by all members: liblzma lets a new decoder be set up on a used stream, so
    // begin_member needs no lzma_end before it.
    LzmaStream lzma;
};

// The decoder is set up without LZMA_CONCATENATED, so it stops at the end of each xz stream, and
// padding and further streams are left to the caller.
class XzCodec : public LzmaCodec {
public:
    DWORD signature_size() const override { return 6; }
    bool starts_member(unsigned char const* data, DWORD size) const override
    {
        unsigned char const MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
        return starts_with(data, size, MAGIC, 6);
    }
    DWORD padding_unit() const override { return 4; }
    bool begin_member() override
    {
        // A check that cannot be verified fails the stream rather than pass unchecked.
        return lzma_stream_decoder(&lzma.stream, UINT64_MAX, LZMA_TELL_UNSUPPORTED_CHECK) == LZMA_OK;
    }
};

// The .lzma format holds one stream and has no magic: nothing may follow it.
class LzmaAloneCodec : public LzmaCodec {
public:
    // starts_member looks at no byte, so the smallest size will do.
    DWORD signature_size() const override { return 1; }
    bool starts_member(unsigned char const*, DWORD) const override { return false; }
    // UINT64_MAX sets no memory limit, so a large dictionary in the header is refused only if its
    // allocation fails.
    bool begin_member() override { return lzma_alone_decoder(&lzma.stream, UINT64_MAX) == LZMA_OK; }
};

// Makes its decoder at the first begin_member and keeps it for later frames; the destructor may
// free a null one, which zstd allows.
class ZstdCodec : public StreamCodec {
public:
    ~ZstdCodec() override { (void)ZSTD_freeDStream(stream); }
    DWORD signature_size() const override { return 4; }
    bool starts_member(unsigned char const* data, DWORD size) const override
    {
        unsigned char const MAGIC[4] = {0x28, 0xB5, 0x2F, 0xFD};
        // A skippable frame counts as a member of its own: decode passes over it, writes nothing
        // and ends it like any other.
        return starts_with(data, size, MAGIC, 4) || is_skippable_frame(data, size);
    }
    bool begin_member() override
    {
        if (stream == nullptr) {
            stream = ZSTD_createDStream();
        }
        // Drops whatever is left of an earlier frame but keeps the decoder's parameters and
        // memory.
        return stream != nullptr && !ZSTD_isError(ZSTD_DCtx_reset(stream, ZSTD_reset_session_only));
    }
    CodecStatus decode(unsigned char const*& input, DWORD& input_size, unsigned char*& output,
                       DWORD& output_size) override
    {
        // zstd leaves the pointers alone and counts in pos: with 100 bytes of input and a pos of
        // 40 afterwards, input moves on by 40 and input_size becomes 60.
        ZSTD_inBuffer in = {input, input_size, 0};
        ZSTD_outBuffer out = {output, output_size, 0};
        size_t const status = ZSTD_decompressStream(stream, &out, &in);
        input += in.pos;
        input_size -= static_cast<DWORD>(in.pos);
        output += out.pos;
        output_size -= static_cast<DWORD>(out.pos);
        if (ZSTD_isError(status)) {
            return failed_with(failure_of(ZSTD_getErrorCode(status)));
        }
        // 0: the frame is decoded, checked and wholly written out.
        return status == 0 ? CODEC_MEMBER_END : CODEC_MORE;
    }

private:
    // Sorts zstd's errors into three causes: not enough memory, a feature that is not supported,
    // and, for all the rest, damaged data.
    static DWORD failure_of(ZSTD_ErrorCode error)
    {
        switch (error) {
        case ZSTD_error_memory_allocation:
        // A window past the decoder's limit, which keeps its memory in bounds.
        case ZSTD_error_frameParameter_windowTooLarge:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ZSTD_error_frameParameter_unsupported:
        case ZSTD_error_version_unsupported:
        // The frame names a dictionary, and this codec never loads one.
        case ZSTD_error_dictionary_wrong:
            return EXEXTRA_ERROR_UNSUPPORTED_METHOD;
        default:
            return EXEXTRA_ERROR_DAMAGED;
        }
    }

    ZSTD_DStream* stream = nullptr;
};

// Keeps one decompression context for all frames, made at the first begin_member.
class Lz4Codec : public StreamCodec {
public:
    ~Lz4Codec() override
    {
        if (context != nullptr) {
            (void)LZ4F_freeDecompressionContext(context);
        }
    }
    DWORD signature_size() const override { return 4; }
    bool starts_member(unsigned char const* data, DWORD size) const override
    {
        unsigned char const MAGIC[4] = {0x04, 0x22, 0x4D, 0x18};
        return starts_with(data, size, MAGIC, 4) || is_skippable_frame(data, size);
    }
    bool begin_member() override
    {
        // Created only once. After a failure the pointer is put back to null, so the destructor
        // has nothing to free and another begin_member would try again.
        if (context == nullptr && LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
            context = nullptr;
            return false;
        }
        // Needed on a reused context, which could still be in the middle of a frame; on a new one
        // it changes nothing.
        LZ4F_resetDecompressionContext(context);
        return true;
    }
    CodecStatus decode(unsigned char const*& input, DWORD& input_size, unsigned char*& output,
                       DWORD& output_size) override
    {
        // Both go in as the room available and come back as the bytes used, hence the copies in
        // size_t.
        size_t in = input_size;
        size_t out = output_size;
        size_t const status = LZ4F_decompress(context, output, &out, input, &in, nullptr);
        input += in;
        input_size -= static_cast<DWORD>(in);
        output += out;
        output_size -= static_cast<DWORD>(out);
        if (LZ4F_isError(status)) {
            return failed_with(EXEXTRA_ERROR_DAMAGED);
        }
        // It stops exactly at the end of a frame, checked, and answers 0.
        return status == 0 ? CODEC_MEMBER_END : CODEC_MORE;
    }

private:
    LZ4F_dctx* context = nullptr;
};

// An lzip member: a 6-byte header, raw LZMA data with an end marker, and a
// 20-byte trailer that holds the CRC-32 and size of the data and the
// member's own size, all checked here.
class LzipCodec : public StreamCodec {
public:
    static DWORD const HEADER_SIZE = 6;
    // CRC-32 in 4 bytes, data size in 8 and member size in 8.
    static DWORD const TRAILER_SIZE = 20;

    DWORD signature_size() const override { return HEADER_SIZE; }
    bool starts_member(unsigned char const* data, DWORD size) const override
    {
        return size >= HEADER_SIZE && std::memcmp(data, "LZIP", 4) == 0 && data[4] == 1 && (data[5] & 0x1F) >= 12
            && (data[5] & 0x1F) <= 29;
    }
    // Resets only the counters. The decoder cannot be set up yet, because its dictionary size
    // stands in the header, which decode has still to gather.
    bool begin_member() override
    {
        part = HEADER;
        gathered = 0;
        crc = crc32(0, nullptr, 0);
        data_size = 0;
        member_size = 0;
        return true;
    }
    CodecStatus decode(unsigned char const*& input, DWORD& input_size, unsigned char*& output,
                       DWORD& output_size) override
    {
        // A header may arrive in pieces, say 4 bytes and then 2; until it is whole the answer is
        // CODEC_MORE. start_data decodes nothing itself, so the input behind the header waits for
        // the next call.
        if (part == HEADER) {
            return gather(input, input_size, HEADER_SIZE) ? start_data() : CODEC_MORE;
        }
        if (part == DATA) {
            // run moves both pointers on, so their old values are kept to measure what this call
            // consumed and produced.
            unsigned char const* const in = input;
            unsigned char* const out = output;
            CodecStatus const status = lzma.run(input, input_size, output, output_size);
            member_size += static_cast<ULONGLONG>(input - in);
            data_size += static_cast<ULONGLONG>(output - out);
            // Must cover exactly the bytes just written, in order, as the caller may reuse the
            // output buffer before the next call.
            crc = crc32(crc, out, static_cast<uInt>(output - out));
            // The end of the LZMA data is not the end of the member: CODEC_MORE keeps the caller
            // going until the trailer has been checked. `gathered` restarts because the trailer
            // goes into the same buffer as the header.
            if (status == CODEC_MEMBER_END) {
                part = TRAILER;
                gathered = 0;
                return CODEC_MORE;
            }
            return status == CODEC_FAILED ? failed_with(lzma.failure()) : status;
        }
        return gather(input, input_size, TRAILER_SIZE) ? check_trailer() : CODEC_MORE;
    }

private:
    enum Part { HEADER, DATA, TRAILER };

    // Collects `size` bytes across as many calls as it takes, with `gathered` holding the place.
    // It takes no byte beyond them, so what follows a trailer stays in the input.
    bool gather(unsigned char const*& input, DWORD& input_size, DWORD size)
    {
        while (gathered < size && input_size > 0) {
            bytes[gathered++] = *input++;
            --input_size;
        }
        return gathered == size;
    }

    // Uses only the dictionary byte of the header; the magic, the version and the dictionary's
    // range are tested by starts_member and not again here.
    CodecStatus start_data()
    {
        // The dictionary: a power of two, less up to seven sixteenths of it.
        DWORD const base = 1u << (bytes[5] & 0x1F);
        lzma_options_lzma options;
        // Preset 0 fills in every field, and the ones lzip fixes are then replaced. The function
        // returns true on failure.
        if (lzma_lzma_preset(&options, 0)) {
            return failed_with(EXEXTRA_ERROR_DAMAGED);
        }
        // A byte of 0x34 has 20 in its low five bits and 1 in its top three: 1048576 less one
        // sixteenth, 65536, gives 983040 bytes.
        options.dict_size = base - (base / 16) * (bytes[5] >> 5);
        // lzip fixes these three values and does not store them; with others the data would decode
        // wrongly.
        options.lc = 3;
        options.lp = 0;
        options.pb = 2;
        // liblzma reads the filters up to the LZMA_VLI_UNKNOWN entry, so the array must end with
        // it.
        lzma_filter const filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_ret const status = lzma_raw_decoder(&lzma.stream, filters);
        if (status != LZMA_OK) {
            // Set by hand because the setup does not go through run, and failure() looks only at
            // `last`.
            lzma.last = status;
            return failed_with(lzma.failure());
        }
        // The trailer's member size includes the header, whose bytes gather took without counting.
        member_size = HEADER_SIZE;
        part = DATA;
        return CODEC_MORE;
    }

    // Works from the highest byte down, so the bytes 0x34 0x12 give 0x12 and then 0x1234, whatever
    // the machine's byte order or the alignment.
    ULONGLONG little_endian(DWORD at, DWORD size) const
    {
        ULONGLONG value = 0;
        for (DWORD index = size; index > 0; --index) {
            value = (value << 8) | bytes[at + index - 1];
        }
        return value;
    }

    CodecStatus check_trailer()
    {
        // member_size holds the header and the data by now, and the trailer is added here: 6 + 30
        // + 20 bytes must be recorded as 56. All three values must match, or the member counts as
        // damaged.
        bool const whole = little_endian(0, 4) == crc && little_endian(4, 8) == data_size
                           && little_endian(12, 8) == member_size + TRAILER_SIZE;
        return whole ? CODEC_MEMBER_END : failed_with(EXEXTRA_ERROR_DAMAGED);
    }

    LzmaStream lzma;
    Part part = HEADER;
    // Holds the header first and the trailer later, so it has the size of the larger; start_data
    // is done with the header before the trailer overwrites it.
    unsigned char bytes[TRAILER_SIZE];
    DWORD gathered = 0;
    uLong crc = 0;
    ULONGLONG data_size = 0;
    ULONGLONG member_size = 0;
};

} // namespace

// Masking the low four bits of the first byte accepts all sixteen magics. The frame's size field
// is not looked at, so four bytes are enough.
bool is_skippable_frame(unsigned char const* data, DWORD size)
{
    return size >= 4 && (data[0] & 0xF0) == 0x50 && data[1] == 0x2A && data[2] == 0x4D && data[3] == 0x18;
}

// The caller owns the codec and deletes it through the base class's virtual destructor. No library
// decoder is set up here; that waits for begin_member or, for lzip, for the header.
StreamCodec* make_stream_codec(StreamFormat format)
{
    switch (format) {
    case STREAM_GZIP:
        return new (std::nothrow) GzipCodec;
    case STREAM_BZIP2:
        return new (std::nothrow) Bzip2Codec;
    case STREAM_XZ:
        return new (std::nothrow) XzCodec;
    case STREAM_LZMA:
        return new (std::nothrow) LzmaAloneCodec;
    case STREAM_ZSTD:
        return new (std::nothrow) ZstdCodec;
    case STREAM_LZ4:
        return new (std::nothrow) Lz4Codec;
    case STREAM_LZIP:
        return new (std::nothrow) LzipCodec;
    }
    // Reached only by a value outside the enum; a failed allocation gives null from the cases
    // above.
    return nullptr;
}
