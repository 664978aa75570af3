/*
 * Recomputes the checksums in an archive's headers so that they match the bytes as they now stand.
 * repair_headers picks one routine by format, and each finds its way by the sizes stored in the
 * data itself. Those sizes may be nonsense after an edit, so they are compared with what is left
 * of the data before they are followed, and a walk ends at the first one that does not fit,
 * leaving the rest untouched. Bytes are changed in place and the length stays the same.
 */
#include "header_repair.h"

#include <stdint.h>

#include <cstdio>
#include <cstring>

#include <zlib.h>

namespace {

// char may be signed; without the cast a byte of 0xFF would widen to a negative number and spoil
// sums and shifts.
uint8_t byte_at(std::string const& data, size_t at)
{
    return static_cast<uint8_t>(data[at]);
}

// Goes from the last byte to the first, so the bytes 34 12 give 0x1234. The caller makes sure that
// the whole field lies inside the data, and width is at most 8.
uint64_t little_endian(std::string const& data, size_t at, size_t width)
{
    uint64_t value = 0;
    for (size_t index = width; index > 0; --index) {
        value = (value << 8) | byte_at(data, at + index - 1);
    }
    return value;
}

void put_little_endian(std::string& data, size_t at, size_t width, uint64_t value)
{
    for (size_t index = 0; index < width; ++index) {
        // The cast keeps the low 8 bits, so whatever of the value does not fit in width bytes is
        // dropped.
        data[at + index] = static_cast<char>(value >> (8 * index));
    }
}

uint32_t crc32_of(std::string const& data, size_t at, size_t length)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<Bytef const*>(data.data() + at), static_cast<uInt>(length)));
}

// The length is passed because the RAR signatures contain a zero byte, at which a string
// comparison would stop.
bool starts_with(std::string const& data, char const* magic, size_t length)
{
    return data.size() >= length && std::memcmp(data.data(), magic, length) == 0;
}

// tar's numbers: octal text, or base-256 when the first byte's top bit is set.
bool tar_number(std::string const& data, size_t at, size_t width, uint64_t& value)
{
    value = 0;
    if ((byte_at(data, at) & 0x80) != 0) {
        if (byte_at(data, at) == 0xFF) {
            return false; // negative
        }
        // The top bit is only the marker; the other seven belong to the number.
        value = byte_at(data, at) & 0x7F;
        for (size_t index = 1; index < width; ++index) {
            // Below 2^55 the value can be shifted by 8 and still stay under 2^63; anything larger
            // is refused.
            if (value >> 55 != 0) {
                return false;
            }
            value = (value << 8) | byte_at(data, at + index);
        }
        return true;
    }
    size_t index = 0;
    while (index < width && data[at + index] == ' ') {
        ++index;
    }
    // Stops at the first character that is not an octal digit, usually a space or a zero byte.
    // "00000001750" gives 1000, and a field without digits gives 0.
    for (; index < width && data[at + index] >= '0' && data[at + index] <= '7'; ++index) {
        if (value >> 60 != 0) {
            return false;
        }
        value = (value << 3) | static_cast<uint64_t>(data[at + index] - '0');
    }
    return true;
}

bool all_zero(std::string const& data, size_t at, size_t length)
{
    for (size_t index = 0; index < length; ++index) {
        if (data[at + index] != '\0') {
            return false;
        }
    }
    return true;
}

void repair_tar(std::string& data)
{
    size_t constexpr BLOCK = 512;
    size_t at = 0;
    while (at + BLOCK <= data.size()) {
        // Blocks of zeros mark the end of an archive or pad it and carry no checksum. The walk
        // goes on behind them, so headers that follow are repaired too.
        if (all_zero(data, at, BLOCK)) {
            at += BLOCK;
            continue;
        }
        // The sum of the header's bytes with its own field taken as spaces,
        // written as GNU tar and Python's tarfile write it.
        uint32_t sum = 0;
        for (size_t index = 0; index < BLOCK; ++index) {
            // At most 504 * 255 + 8 * 32 = 128776, which is 373410 in octal, so six digits are
            // enough.
            sum += index >= 148 && index < 156 ? ' ' : byte_at(data, at + index);
        }
        char field[9];
        (void)std::snprintf(field, sizeof field, "%06o", static_cast<unsigned>(sum));
        std::memcpy(&data[at + 148], field, 6);
        data[at + 154] = '\0';
        data[at + 155] = ' ';

        uint64_t size = 0;
        // A size no larger than the data also keeps the rounding below from overflowing.
        if (!tar_number(data, at + 124, 12, size) || size > data.size()) {
            return;
        }
        char const type = data[at + 156];
        size_t next = at + BLOCK;
        // An old GNU sparse header may go on in extension blocks of its own.
        if (type == 'S' && data[at + 482] != '\0') {
            // Byte 504 of each extension block tells whether another one follows. The block that
            // says no is still skipped.
            while (next + BLOCK <= data.size()) {
                bool const more = data[next + 504] != '\0';
                next += BLOCK;
                if (!more) {
                    break;
                }
            }
        }
        // Links, devices, folders and FIFOs carry no data whatever their size says.
        bool const has_data = !(type >= '1' && type <= '6');
        // Data fills whole blocks: a size of 513 gives (513 + 511) / 512 * 512 = 1024 bytes, a
        // size of 0 gives none.
        at = next + (has_data ? (size + BLOCK - 1) / BLOCK * BLOCK : 0);
    }
}

void repair_7z(std::string& data)
{
    size_t constexpr START_HEADER_END = 32;
    if (!starts_with(data, "7z\xBC\xAF\x27\x1C", 6) || data.size() < START_HEADER_END) {
        return;
    }
    uint64_t const offset = little_endian(data, 12, 8);
    uint64_t const size = little_endian(data, 20, 8);
    // The offset counts from the end of the 32-byte start header. Comparing size with room -
    // offset avoids the sum of the two, which could wrap around.
    uint64_t const room = data.size() - START_HEADER_END;
    if (offset <= room && size <= room - offset) {
        put_little_endian(data, 28, 4, crc32_of(data, START_HEADER_END + offset, size));
    }
    // Has to come last: these 20 bytes include the checksum at 28 that was just written. It is
    // also renewed when the header it points to lies outside the data.
    put_little_endian(data, 8, 4, crc32_of(data, 12, 20));
}

void repair_rar4(std::string& data)
{
    if (!starts_with(data, "Rar!\x1A\x07\x00", 7)) {
        return;
    }
    uint8_t constexpr FILE_HEADER = 0x74;
    uint8_t constexpr SUBBLOCK_HEADER = 0x7A;
    uint8_t constexpr END_HEADER = 0x7B;
    size_t at = 7;
    while (at + 7 <= data.size()) {
        uint8_t const type = byte_at(data, at + 2);
        uint64_t const flags = little_endian(data, at + 3, 2);
        size_t const size = little_endian(data, at + 5, 2);
        // 7 bytes hold the checksum, type, flags and size. A smaller size could not cover them,
        // and a size of 0 would keep the walk in place.
        if (size < 7 || size > data.size() - at) {
            return;
        }
        // The field holds the low 16 bits of a CRC-32 that starts at the type byte, just after the
        // field itself.
        put_little_endian(data, at, 2, crc32_of(data, at + 2, size - 2) & 0xFFFF);
        uint64_t added = 0;
        // The size of the data behind the header is at offset 7, so it needs a header of at least
        // 11 bytes.
        if ((type == FILE_HEADER || type == SUBBLOCK_HEADER || (flags & 0x8000) != 0) && size >= 11) {
            added = little_endian(data, at + 7, 4);
            // With this flag the upper 32 bits of the size stand at offset 32, which takes a
            // header of 36 bytes.
            if ((type == FILE_HEADER || type == SUBBLOCK_HEADER) && (flags & 0x100) != 0 && size >= 36) {
                added |= little_endian(data, at + 32, 4) << 32;
            }
        }
        // Checked by subtraction, as added may be close to 2^64.
        if (added > data.size() - at - size || type == END_HEADER) {
            return;
        }
        at += size + added;
    }
}

// Seven bits a byte, lowest first, the top bit set while more follow: AC 02 gives 0x2C + (2 << 7)
// = 300. Reads ten bytes at most and moves `at` past what it read, also when it returns false.
bool read_rar5_number(std::string const& data, size_t& at, uint64_t& value)
{
    value = 0;
    for (unsigned shift = 0; shift < 64 && at < data.size(); shift += 7) {
        uint8_t const byte = byte_at(data, at++);
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

void repair_rar5(std::string& data)
{
    if (!starts_with(data, "Rar!\x1A\x07\x01\x00", 8)) {
        return;
    }
    uint64_t constexpr END_OF_ARCHIVE = 5;
    size_t at = 8;
    while (at + 5 <= data.size()) {
        size_t field = at + 4;
        uint64_t size = 0;
        // The size counts from just after its own field, where `field` now stands.
        if (!read_rar5_number(data, field, size) || size == 0 || size > data.size() - field) {
            return;
        }
        // For a header at 8 with a one-byte size of 10, field is 13 and end is 23; the checksum
        // covers the 11 bytes from 12 to 22.
        size_t const end = field + size;
        // Over the size field and the header it measures.
        put_little_endian(data, at, 4, crc32_of(data, at + 4, end - at - 4));
        uint64_t type = 0;
        uint64_t flags = 0;
        uint64_t extra = 0;
        uint64_t data_size = 0;
        // The numbers have no fixed offsets, so they must be read in this order. The extra size is
        // not used, but it has to be read to reach the data size behind it.
        if (!read_rar5_number(data, field, type) || !read_rar5_number(data, field, flags)
            || ((flags & 1) != 0 && !read_rar5_number(data, field, extra))
            || ((flags & 2) != 0 && !read_rar5_number(data, field, data_size))) {
            return;
        }
        if (data_size > data.size() - end || type == END_OF_ARCHIVE) {
            return;
        }
        at = end + data_size;
    }
}

// Works from the low bit up, starts at 0 and returns the remainder unchanged.
uint16_t lha_crc16(std::string const& data, size_t at, size_t length)
{
    uint16_t crc = 0;
    for (size_t index = 0; index < length; ++index) {
        crc ^= byte_at(data, at + index);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc >> 1) ^ ((crc & 1) != 0 ? 0xA001 : 0));
        }
    }
    return crc;
}

// Levels 2 and 3: the CRC-16 of the whole header, its own field taken as
// zero, kept in the extended header of type 0. Each extended header starts
// with its size, 2 or 4 bytes wide; a size of 0 ends them.
void repair_lha_crc(std::string& data, size_t at, size_t header_size, size_t first_extended, size_t width)
{
    // 0 stands for not found; a real field lies behind the fixed part of the header and can never
    // be at 0.
    size_t crc_field = 0;
    size_t extended = at + first_extended;
    while (extended + width <= at + header_size) {
        size_t const size = little_endian(data, extended, width);
        // A size that does not reach past its own field would hardly move the walk on, and one
        // beyond the header would leave it.
        if (size == 0 || size <= width || size > at + header_size - extended) {
            break;
        }
        // Room for the size field, the type byte and the two checksum bytes.
        if (byte_at(data, extended + width) == 0 && size >= width + 3) {
            crc_field = extended + width + 1;
        }
        extended += size;
    }
    if (crc_field != 0) {
        // Cleared first, because the checksum is taken over the header including this field.
        put_little_endian(data, crc_field, 2, 0);
        put_little_endian(data, crc_field, 2, lha_crc16(data, at, header_size));
    }
}

void repair_lha(std::string& data)
{
    size_t at = 0;
    // 28 bytes cover the fixed fields read below, up to the level 3 size at 24. The hyphens
    // enclose the method, as in "-lh5-"; without them the walk ends.
    while (at + 28 <= data.size() && data[at + 2] == '-' && data[at + 6] == '-') {
        uint8_t const level = byte_at(data, at + 20);
        uint64_t const packed = little_endian(data, at + 7, 4);
        size_t header_size = 0;
        if (level == 0 || level == 1) {
            // A one-byte sum of the header after its size and sum bytes; a
            // level 1 header's extended headers count as packed data.
            header_size = byte_at(data, at) + size_t(2);
            if (header_size > data.size() - at) {
                return;
            }
            uint8_t sum = 0;
            for (size_t index = 2; index < header_size; ++index) {
                // Wraps at 256, as the field is one byte wide.
                sum = static_cast<uint8_t>(sum + byte_at(data, at + index));
            }
            data[at + 1] = static_cast<char>(sum);
        } else if (level == 2 || level == 3) {
            // The whole header's size is a two-byte number at the start in level 2, a four-byte
            // one at 24 in level 3.
            header_size = level == 2 ? little_endian(data, at, 2) : little_endian(data, at + 24, 4);
            if (header_size < 28 || header_size > data.size() - at) {
                return;
            }
            // Level 3 has its four-byte size at 24, so its extended headers begin at 28 instead of
            // 24, with size fields of 4 bytes instead of 2.
            repair_lha_crc(data, at, header_size, level == 2 ? 24 : 28, level == 2 ? 2 : 4);
        } else {
            return;
        }
        if (packed > data.size() - at - header_size) {
            return;
        }
        // A header is at least 2 bytes long here, so the walk advances even when packed is 0.
        at += header_size + packed;
    }
}

} // namespace

// Data without the signature or method marks its format needs is left as it is; only tar, which is
// not tested for one, is taken block by block from the start.
void repair_headers(HeaderRepair repair, std::string& data)
{
    switch (repair) {
    case HeaderRepair::TAR: repair_tar(data); break;
    case HeaderRepair::SEVEN_ZIP: repair_7z(data); break;
    case HeaderRepair::RAR4: repair_rar4(data); break;
    case HeaderRepair::RAR5: repair_rar5(data); break;
    case HeaderRepair::LHA: repair_lha(data); break;
    case HeaderRepair::NONE: break;
    }
}
