#include "streams/formats.h"

#include <cstring>

namespace {

struct Signature {
    unsigned char bytes[10];
    DWORD size;
    SourceKind kind;
};

Signature const SIGNATURES[] = {
    {{0x02, 0x21, 0x4C, 0x18}, 4, SOURCE_FILTERED},                          // lz4, legacy frames
    {{'P', 'K', 0x03, 0x04}, 4, SOURCE_CONTAINER},                           // zip
    {{'P', 'K', 0x05, 0x06}, 4, SOURCE_CONTAINER},                           // zip, empty
    {{'P', 'K', 0x07, 0x08}, 4, SOURCE_CONTAINER},                           // zip, part of a split set
    {{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}, 6, SOURCE_CONTAINER},               // 7z
    {{'R', 'a', 'r', '!', 0x1A, 0x07, 0x00}, 7, SOURCE_CONTAINER},           // rar 4
    {{'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00}, 8, SOURCE_CONTAINER},     // rar 5
    {{'M', 'S', 'C', 'F', 0, 0, 0, 0}, 8, SOURCE_CONTAINER},                 // cab
    {{'x', 'a', 'r', '!'}, 4, SOURCE_CONTAINER},                             // xar
    {{0x1F, 0x9D}, 2, SOURCE_UNDECODABLE},                                   // compress, a header no tool decodes
    {{0x1F, 0x9E}, 2, SOURCE_UNDECODABLE},                                   // old gzip
    {{0x1F, 0x1E}, 2, SOURCE_UNDECODABLE},                                   // pack
    {{0x1F, 0xA0}, 2, SOURCE_UNDECODABLE},                                   // SCO compress -H
    {{0x89, 'L', 'Z', 'O', 0x00, 0x0D, 0x0A, 0x1A, 0x0A}, 9, SOURCE_UNDECODABLE}, // lzop
};

bool starts_with(unsigned char const* start, DWORD size, unsigned char const* bytes, DWORD length)
{
    return size >= length && std::memcmp(start, bytes, length) == 0;
}

unsigned long little_endian(unsigned char const* bytes)
{
    return bytes[0] | (bytes[1] << 8) | (static_cast<unsigned long>(bytes[2]) << 16)
           | (static_cast<unsigned long>(bytes[3]) << 24);
}

// "BZh", the block size '1' to '9', then the magic of a first block or of
// the stream's end.
bool is_bzip2(unsigned char const* start, DWORD size)
{
    unsigned char const BLOCK[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    unsigned char const END[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    return size >= 10 && std::memcmp(start, "BZh", 3) == 0 && start[3] >= '1' && start[3] <= '9'
        && (std::memcmp(start + 4, BLOCK, 6) == 0 || std::memcmp(start + 4, END, 6) == 0);
}

// "LZIP", version 1, and a dictionary of 4 KiB to 512 MiB: its base 2
// logarithm, 12 to 29, in the low five bits.
bool is_lzip(unsigned char const* start, DWORD size)
{
    return size >= 6 && std::memcmp(start, "LZIP", 4) == 0 && start[4] == 1 && (start[5] & 0x1F) >= 12
        && (start[5] & 0x1F) <= 29;
}

// compress: the magic, then a flags byte of 9 to 16 code bits whose two
// unused bits are clear.
bool is_compress(unsigned char const* start, DWORD size)
{
    return size >= 3 && start[0] == 0x1F && start[1] == 0x9D && (start[2] & 0x60) == 0 && (start[2] & 0x1F) >= 9
        && (start[2] & 0x1F) <= 16;
}

// gzip: the magic, deflate, and no reserved flag.
bool is_gzip(unsigned char const* start, DWORD size)
{
    return size >= 4 && start[0] == 0x1F && start[1] == 0x8B && start[2] == 8 && (start[3] & 0xE0) == 0;
}

bool is_zstd(unsigned char const* start, DWORD size)
{
    unsigned char const MAGIC[4] = {0x28, 0xB5, 0x2F, 0xFD};
    return starts_with(start, size, MAGIC, 4);
}

// lz4 frame: the magic, then a descriptor of version 01.
bool is_lz4(unsigned char const* start, DWORD size)
{
    unsigned char const MAGIC[4] = {0x04, 0x22, 0x4D, 0x18};
    return starts_with(start, size, MAGIC, 4) && size >= 5 && (start[4] >> 6) == 1;
}

bool is_xz(unsigned char const* start, DWORD size)
{
    unsigned char const MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    return starts_with(start, size, MAGIC, 6);
}

// .lzma has no magic: its 13-byte header holds the coder's properties (at
// most 224), a dictionary of 2^n or 2^n + 2^(n-1) bytes and the data's size
// (all ones when unknown); the coded data's first byte is always 0.
bool is_lzma(unsigned char const* start, DWORD size)
{
    if (size < 14 || start[0] > 224 || start[13] != 0) {
        return false;
    }
    unsigned long const dictionary = little_endian(start + 1);
    bool dictionary_valid = false;
    for (int bits = 12; bits <= 30 && !dictionary_valid; ++bits) {
        unsigned long const power = 1ul << bits;
        dictionary_valid = dictionary == power || dictionary == power + power / 2;
    }
    unsigned long const size_high = little_endian(start + 9);
    bool const size_unknown = size_high == 0xFFFFFFFFul && little_endian(start + 5) == 0xFFFFFFFFul;
    return dictionary_valid && (size_unknown || size_high < 0x10000ul);
}

// lha: a header whose method, "-lh?-", stands at its third byte.
bool is_lha(unsigned char const* start, DWORD size)
{
    return size >= 7 && std::memcmp(start + 2, "-lh", 3) == 0 && start[6] == '-';
}

// After skippable frames, the first frame that holds data says whether the
// file is zstd or lz4 (Debian's pzstd starts every file with one).
SourceFormat after_skippable_frames(unsigned char const* start, DWORD size, DWORD offset, bool complete)
{
    while (size - offset >= 8 && is_skippable_frame(start + offset, size - offset)) {
        ULONGLONG const next = offset + 8ull + little_endian(start + offset + 4);
        if (next > size) {
            break;
        }
        offset = static_cast<DWORD>(next);
    }
    if (is_zstd(start + offset, size - offset)) {
        return {SOURCE_STREAM, STREAM_ZSTD};
    }
    if (is_lz4(start + offset, size - offset)) {
        return {SOURCE_STREAM, STREAM_LZ4};
    }
    // Nothing but skippable frames: no data, which both decoders agree on.
    if (offset == size && complete) {
        return {SOURCE_STREAM, STREAM_ZSTD};
    }
    // A frame past what was read, or anything else (legacy lz4, which no
    // decoder here takes after such a frame): not to be told, nor copied.
    return {SOURCE_UNDECODABLE, STREAM_GZIP};
}

} // namespace

SourceFormat recognise_format(unsigned char const* start, DWORD size, bool complete)
{
    if (size >= 8 && is_skippable_frame(start, size)) {
        return after_skippable_frames(start, size, 0, complete);
    }
    struct Stream {
        bool (*matches)(unsigned char const*, DWORD);
        StreamFormat format;
    };
    Stream const STREAMS[] = {
        {is_gzip, STREAM_GZIP}, {is_bzip2, STREAM_BZIP2}, {is_xz, STREAM_XZ},     {is_zstd, STREAM_ZSTD},
        {is_lz4, STREAM_LZ4},   {is_lzip, STREAM_LZIP},   {is_lzma, STREAM_LZMA},
    };
    for (Stream const& stream : STREAMS) {
        if (stream.matches(start, size)) {
            return {SOURCE_STREAM, stream.format};
        }
    }
    if (is_compress(start, size)) {
        return {SOURCE_FILTERED, STREAM_GZIP};
    }
    if (is_lha(start, size)) {
        return {SOURCE_CONTAINER, STREAM_GZIP};
    }
    for (Signature const& signature : SIGNATURES) {
        if (starts_with(start, size, signature.bytes, signature.size)) {
            return {signature.kind, STREAM_GZIP};
        }
    }
    // The bare gzip magic with a broken header is a broken gzip file, not text.
    if (size >= 2 && start[0] == 0x1F && start[1] == 0x8B) {
        return {SOURCE_STREAM, STREAM_GZIP};
    }
    return {SOURCE_OTHER, STREAM_GZIP};
}
