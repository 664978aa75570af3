#ifndef EXEXTRA_WORKER_FORMATS_H
#define EXEXTRA_WORKER_FORMATS_H

#include <windows.h>

// What the first bytes of a source say about it.
enum SourceFormat {
    FORMAT_GZIP,         // decoded
    FORMAT_UNDECODABLE,  // compressed in a format this worker cannot decode: refused
    FORMAT_OTHER,        // copied as it is
};

// `size` bytes from the start of the source (all of it when shorter than a
// signature).
SourceFormat recognise_format(unsigned char const* start, DWORD size);

#endif
