#ifndef EXEXTRA_WORKER_EXTRACT_H
#define EXEXTRA_WORKER_EXTRACT_H

#include <windows.h>

#include "request/work_progress.h"

// Writes the contents of the regular disk file `source` to the new file
// `destination`: gzip data decompressed (every member, and zero bytes after
// the last one, as gzip -d does), other data as it is, but compressed
// formats this worker cannot decode refused. Both are paths in `code_page`,
// of any length the request allows.
//
// 1 on success, once the file's data are on the disk and the rename has been
// flushed where the file system flushes folders. 0 on failure, which
// leaves no file behind: always when `destination` exists already, names a
// stream or a device, when the source is not a regular disk file, and when
// the destination volume's free space would fall below its reserve (see
// DiskReserve). Reports progress for each chunk.
DWORD extract_to_new_file(char const* source, char const* destination, UINT code_page, WorkProgress& progress);

#endif
