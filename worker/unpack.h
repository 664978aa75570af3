#ifndef EXEXTRA_WORKER_UNPACK_H
#define EXEXTRA_WORKER_UNPACK_H

#include <windows.h>

#include <cstddef>

#include "request/work_progress.h"

// An archive is refused past these: more entries than any real tree holds;
// an entry more folders deep than any real tree goes; a path, the
// destination's and the entry's together, longer than the wide calls take.
// Each element of a path is held to LONGEST_NAME (entry_names.h).
DWORD const LONGEST_ENTRY_COUNT = 1000000;
size_t const LONGEST_ENTRY_DEPTH = 1024;
size_t const LONGEST_TOTAL_PATH = 32000;

// Unpacks the regular disk file `source` into the new folder `destination`
// (a path that ends in a separator, in `code_page`, whose parent folder
// exists): an archive of any format the worker reads, under any
// compression, becomes the folder with every entry inside; a single
// compressed stream that holds no archive becomes one file in it, named as
// the source without its compression suffix.
//
// 1 once the whole folder is on the disk under its name. 0 on failure,
// which leaves nothing under the destination's name: always when the
// folder exists, when the source is neither, and when any entry cannot be
// written exactly as it is named, inside the folder (see
// is_local_entry_name), as a file or folder of its own.
DWORD unpack_to_new_folder(char const* source, char const* destination, UINT code_page, WorkProgress& progress);

// Whether a destination asks for a folder: it ends in "\" or "/".
bool names_folder(char const* destination);

#endif
