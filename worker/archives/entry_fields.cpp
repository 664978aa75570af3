/*
 * Converts an entry's name and modification time from libarchive's form to Windows', answering
 * false where that cannot be done. The encoding test walks the reader through its headers, so the
 * entries it passed can't be read from that reader afterwards.
 */
#include "archives/entry_fields.h"

namespace {

// Seconds from 1601, where file times count from, to 1970.
LONGLONG const UNIX_EPOCH_SECONDS = 11644473600LL;

bool decode_utf8_name(char const* bytes, std::wstring& name)
{
    int const length = bytes == nullptr ? 0 : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, -1, nullptr, 0);
    // The length counts the closing null: 1 is an empty name, 0 a null pointer or bytes that are
    // not valid UTF-8.
    if (length <= 1) {
        return false;
    }
    name.assign(static_cast<size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, -1, &name[0], length) != length) {
        return false;
    }
    name.resize(static_cast<size_t>(length - 1));
    return true;
}

} // namespace

// libarchive is built with a 64-bit time_t on both architectures.
static_assert(sizeof(time_t) == 8, "time_t as libarchive has it");

bool entry_time(archive_entry* entry, FILETIME& time)
{
    if (!archive_entry_mtime_is_set(entry)) {
        return false;
    }
    LONGLONG const seconds = archive_entry_mtime(entry);
    long const nanoseconds = archive_entry_mtime_nsec(entry);
    // Outside what a file time holds, or a broken field.
    if (seconds < -UNIX_EPOCH_SECONDS || seconds > 900000000000LL || nanoseconds < 0 || nanoseconds >= 1000000000) {
        return false;
    }
    // In units of 100 ns: 250 ns after the start of 1970 gives 11644473600 * 10000000 + 2. The
    // range check above keeps the sum from going negative, and at its upper limit the ticks reach
    // about 9.12e18, still within a signed 64-bit value.
    ULONGLONG const ticks = static_cast<ULONGLONG>(seconds + UNIX_EPOCH_SECONDS) * 10000000ULL
                            + static_cast<ULONGLONG>(nanoseconds / 100);
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return true;
}

bool entry_name(archive* reader, archive_entry* entry, std::wstring& name)
{
    int const format = archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK;
    // Names these formats leave open are taken as UTF-8, or not at all.
    if (format == ARCHIVE_FORMAT_AR || format == ARCHIVE_FORMAT_WARC) {
        return decode_utf8_name(archive_entry_pathname(entry), name);
    }
    wchar_t const* const wide = archive_entry_pathname_w(entry);
    if (wide == nullptr) {
        return false;
    }
    name = wide;
    return true;
}

bool unmarked_names_are_utf8(archive* reader, archive_entry* entry, int status)
{
    for (;;) {
        // A failed header ends the walk like the archive's end, judged by the names seen so far; a
        // mere warning still has its name checked.
        if (status == ARCHIVE_EOF || status < ARCHIVE_WARN) {
            return true;
        }
        if (archive_entry_pathname_w(entry) == nullptr) {
            return false;
        }
        status = archive_read_next_header(reader, &entry);
    }
}

