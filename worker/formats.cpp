#include "formats.h"

#include <cstring>

namespace {

struct Signature {
    unsigned char bytes[6];
    DWORD size;
};

unsigned char const GZIP_MAGIC[2] = {0x1F, 0x8B};

// Compressed and archive formats whose copy would pass for an extraction.
Signature const UNDECODABLE[] = {
    {{0xFD, '7', 'z', 'X', 'Z', 0x00}, 6},        // xz
    {{0x28, 0xB5, 0x2F, 0xFD}, 4},                // zstd
    {{'P', 'K', 0x03, 0x04}, 4},                  // zip
    {{'P', 'K', 0x05, 0x06}, 4},                  // zip, empty
    {{'P', 'K', 0x07, 0x08}, 4},                  // zip, spanned
    {{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}, 6},      // 7z
    {{0x04, 0x22, 0x4D, 0x18}, 4},                // lz4 frame
    {{0x02, 0x21, 0x4C, 0x18}, 4},                // lz4 legacy
    {{0x1F, 0x9D}, 2},                            // compress (.Z)
    {{0x1F, 0x9E}, 2},                            // old gzip
    {{0x1F, 0x1E}, 2},                            // pack
    {{0x1F, 0xA0}, 2},                            // SCO compress -H
    {{'L', 'Z', 'I', 'P'}, 4},                    // lzip
    {{'R', 'a', 'r', '!', 0x1A, 0x07}, 6},        // rar
    {{0x89, 'L', 'Z', 'O', 0x00, 0x0D}, 6},       // lzop
};

bool starts_with(unsigned char const* start, DWORD size, unsigned char const* bytes, DWORD length)
{
    return size >= length && std::memcmp(start, bytes, length) == 0;
}

} // namespace

SourceFormat recognise_format(unsigned char const* start, DWORD size)
{
    if (starts_with(start, size, GZIP_MAGIC, sizeof GZIP_MAGIC)) {
        return FORMAT_GZIP;
    }
    // bzip2: "BZh" and the block size, '1' to '9'.
    if (size >= 4 && std::memcmp(start, "BZh", 3) == 0 && start[3] >= '1' && start[3] <= '9') {
        return FORMAT_UNDECODABLE;
    }
    for (Signature const& signature : UNDECODABLE) {
        if (starts_with(start, size, signature.bytes, signature.size)) {
            return FORMAT_UNDECODABLE;
        }
    }
    return FORMAT_OTHER;
}
