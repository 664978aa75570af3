#ifndef EXEXTRA_WORKER_ENTRY_FIELDS_H
#define EXEXTRA_WORKER_ENTRY_FIELDS_H

#include <windows.h>

#include <archive.h>
#include <archive_entry.h>

#include <string>

// What an entry says of itself, by its format's own rules.

// Its name; false when it cannot be known exactly. Names the format leaves
// open are taken as UTF-8 (ar, warc), or not at all.
bool entry_name(archive* reader, archive_entry* entry, std::wstring& name);

// Its modification time as a file time; false when it has none, or one a
// file time cannot hold.
bool entry_time(archive_entry* entry, FILETIME& time);

// Zips made on Linux often hold UTF-8 names without the zip's mark for it:
// an archive whose unmarked names are all UTF-8 is read so, and one with any
// unmarked name that is not is read in the code page of DOS throughout, as
// the format fixes. Reads the headers from `entry`, the first, whose read
// answered `status`, to tell.
bool unmarked_names_are_utf8(archive* reader, archive_entry* entry, int status);

#endif
