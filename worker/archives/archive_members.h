#ifndef EXEXTRA_WORKER_ARCHIVE_MEMBERS_H
#define EXEXTRA_WORKER_ARCHIVE_MEMBERS_H

// What some formats' entries stand for beyond their type; `format` is
// libarchive's archive_format() for the entry.

// The archive's own index rather than a member: ar's symbol tables ("/",
// GNU's 64-bit "/SYM64/") and GNU's table of long names ("//").
bool is_archive_index(int format, char const* name);

// Whether every hard link of the format carries the file's data (cpio's odc
// and binary forms), so that a link with data is a file like any other.
bool links_carry_data(int format);

#endif
