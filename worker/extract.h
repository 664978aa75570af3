#ifndef EXEXTRA_WORKER_EXTRACT_H
#define EXEXTRA_WORKER_EXTRACT_H

#include <windows.h>

// Writes the contents of the file `source` to the new file `destination`,
// decompressed when `source` holds gzip data and as it is otherwise. Both are
// paths in the active code page. 1 on success; 0 on failure, which leaves no
// file behind, and always when `destination` exists already.
DWORD extract_to_new_file(char const* source, char const* destination);

#endif
