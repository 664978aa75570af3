#include "formats.h"

#include <cstring>

namespace {

struct Signature {
    unsigned char bytes[10];
    DWORD size;
};

unsigned char const GZIP_MAGIC[2] = {0x1F, 0x8B};

// Compressed and archive formats whose copy would pass for an extraction,
// each with every byte its format fixes at the start, so that text which
// merely begins with the same letters is still copied.
Signature const UNDECODABLE[] = {
    {{0xFD, '7', 'z', 'X', 'Z', 0x00}, 6},                    // xz
    {{0x28, 0xB5, 0x2F, 0xFD}, 4},                            // zstd
    {{'P', 'K', 0x03, 0x04}, 4},                              // zip
    {{'P', 'K', 0x05, 0x06}, 4},                              // zip, empty
    {{'P', 'K', 0x07, 0x08}, 4},                              // zip, spanned
    {{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}, 6},                  // 7z
    {{0x04, 0x22, 0x4D, 0x18}, 4},                            // lz4 frame
    {{0x02, 0x21, 0x4C, 0x18}, 4},                            // lz4 legacy
    {{0x1F, 0x9E}, 2},                                        // old gzip
    {{0x1F, 0x1E}, 2},                                        // pack
    {{0x1F, 0xA0}, 2},                                        // SCO compress -H
    {{'R', 'a', 'r', '!', 0x1A, 0x07, 0x00}, 7},              // rar 4
    {{'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00}, 8},        // rar 5
    {{0x89, 'L', 'Z', 'O', 0x00, 0x0D, 0x0A, 0x1A, 0x0A}, 9}, // lzop
};

bool starts_with(unsigned char const* start, DWORD size, unsigned char const* bytes, DWORD length)
{
    return size >= length && std::memcmp(start, bytes, length) == 0;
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

// "LZIP", version 0 or 1, and a dictionary of 4 KiB to 512 MiB: its base 2
// logarithm, 12 to 29, in the low five bits.
bool is_lzip(unsigned char const* start, DWORD size)
{
    return size >= 6 && std::memcmp(start, "LZIP", 4) == 0 && start[4] <= 1 && (start[5] & 0x1F) >= 12
        && (start[5] & 0x1F) <= 29;
}

// compress: the magic, then a flags byte of 9 to 16 code bits whose two
// unused bits are clear.
bool is_compress(unsigned char const* start, DWORD size)
{
    return size >= 3 && start[0] == 0x1F && start[1] == 0x9D && (start[2] & 0x60) == 0 && (start[2] & 0x1F) >= 9
        && (start[2] & 0x1F) <= 16;
}

} // namespace

SourceFormat recognise_format(unsigned char const* start, DWORD size)
{
    if (starts_with(start, size, GZIP_MAGIC, sizeof GZIP_MAGIC)) {
        return FORMAT_GZIP;
    }
    if (is_bzip2(start, size) || is_lzip(start, size) || is_compress(start, size)) {
        return FORMAT_UNDECODABLE;
    }
    for (Signature const& signature : UNDECODABLE) {
        if (starts_with(start, size, signature.bytes, signature.size)) {
            return FORMAT_UNDECODABLE;
        }
    }
    return FORMAT_OTHER;
}
