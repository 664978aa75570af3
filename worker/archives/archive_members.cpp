/*
 * Answers two questions about an entry from its format code, one by format family and name, one by
 * exact variant.
 */
#include "archives/archive_members.h"

#include <cstring>

#include <archive.h>

bool is_archive_index(int format, char const* name)
{
    return (format & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_AR && name != nullptr
           && (std::strcmp(name, "/") == 0 || std::strcmp(name, "//") == 0 || std::strcmp(name, "/SYM64/") == 0);
}

bool links_carry_data(int format)
{
    // Compared unmasked, since cpio's other variants share the base code and must answer false.
    return format == ARCHIVE_FORMAT_CPIO_POSIX || format == ARCHIVE_FORMAT_CPIO_BIN_LE
           || format == ARCHIVE_FORMAT_CPIO_BIN_BE;
}
