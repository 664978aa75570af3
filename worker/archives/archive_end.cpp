#include "archives/archive_end.h"

#include <cstring>

#include <archive.h>

namespace {

// Reads `rest` exactly: so many bytes, a skip, or the check that only zeros are left.
class Cursor {
public:
    explicit Cursor(ByteSource& rest) : rest(rest) {}

    // False when fewer than `size` bytes are left.
    bool read(unsigned char* target, DWORD size)
    {
        while (size > 0) {
            if (!refill()) {
                return false;
            }
            DWORD const taken = size < left ? size : left;
            std::memcpy(target, data, taken);
            advance(taken);
            target += taken;
            size -= taken;
        }
        return true;
    }

    bool skip(ULONGLONG size)
    {
        while (size > 0) {
            if (!refill()) {
                return false;
            }
            DWORD const taken = size < left ? static_cast<DWORD>(size) : left;
            advance(taken);
            size -= taken;
        }
        return true;
    }

    // Every byte to the end is zero, and the end was read.
    bool only_zeros()
    {
        while (refill()) {
            for (DWORD index = 0; index < left; ++index) {
                if (data[index] != 0) {
                    return false;
                }
            }
            advance(left);
        }
        return !failed;
    }

private:
    // Whether bytes are left.
    bool refill()
    {
        if (left == 0 && !ended && !failed) {
            if (!rest.next(data, left)) {
                failed = true;
                left = 0;
            } else {
                ended = left == 0;
            }
        }
        return left > 0;
    }

    void advance(DWORD size)
    {
        data += size;
        left -= size;
    }

    ByteSource& rest;
    unsigned char const* data = nullptr;
    DWORD left = 0;
    bool ended = false;
    bool failed = false;
};

unsigned little_endian16(unsigned char const* bytes)
{
    return bytes[0] | (bytes[1] << 8);
}

ULONGLONG little_endian(unsigned char const* bytes, int size)
{
    ULONGLONG value = 0;
    for (int index = size - 1; index >= 0; --index) {
        value = (value << 8) | bytes[index];
    }
    return value;
}

// The records of a zip's central directory, as they follow its last entry,
// up to the end record and its comment.
bool central_directory_follows(Cursor& cursor)
{
    for (;;) {
        unsigned char record[46];
        if (!cursor.read(record, 4) || record[0] != 'P' || record[1] != 'K') {
            return false;
        }
        unsigned const kind = little_endian16(record + 2);
        switch (kind) {
        case 0x0201: // a file header: name, extra field and comment follow
            if (!cursor.read(record + 4, 42)
                || !cursor.skip(little_endian16(record + 28) + little_endian16(record + 30)
                                + little_endian16(record + 32))) {
                return false;
            }
            break;
        case 0x0505: // the directory's digital signature
            if (!cursor.read(record + 4, 2) || !cursor.skip(little_endian16(record + 4))) {
                return false;
            }
            break;
        case 0x0806: // archive extra data, before an encrypted directory
            if (!cursor.read(record + 4, 4) || !cursor.skip(little_endian(record + 4, 4))) {
                return false;
            }
            break;
        case 0x0606: // zip64's end record, its size not counting the first 12 bytes
            if (!cursor.read(record + 4, 8) || !cursor.skip(little_endian(record + 4, 8))) {
                return false;
            }
            break;
        case 0x0706: // zip64's locator
            if (!cursor.skip(16)) {
                return false;
            }
            break;
        case 0x0605: // the end record, then its comment
            return cursor.read(record + 4, 18) && cursor.skip(little_endian16(record + 20));
        default:
            return false;
        }
    }
}

} // namespace

bool has_end_marker(int format)
{
    int const base = format & ARCHIVE_FORMAT_BASE_MASK;
    return base == ARCHIVE_FORMAT_TAR || base == ARCHIVE_FORMAT_CPIO;
}

ULONGLONG volume_length(unsigned char const* descriptor)
{
    // Type 1, "CD001", version 1.
    if (descriptor[0] != 1 || std::memcmp(descriptor + 1, "CD001", 5) != 0 || descriptor[6] != 1) {
        return 0;
    }
    return little_endian(descriptor + 80, 4) * little_endian(descriptor + 128, 2);
}

bool only_the_end_follows(int format, ULONGLONG belonging, ByteSource& rest)
{
    Cursor cursor(rest);
    if (!cursor.skip(belonging)) {
        return false;
    }
    if ((format & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP && !central_directory_follows(cursor)) {
        return false;
    }
    return cursor.only_zeros();
}
