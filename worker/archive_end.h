#ifndef EXEXTRA_WORKER_ARCHIVE_END_H
#define EXEXTRA_WORKER_ARCHIVE_END_H

#include <windows.h>

// The bytes that follow where an archive's reader stopped, a chunk at a time.
class ByteSource {
public:
    // The next chunk, `size` 0 at the end; false when it cannot be read.
    virtual bool next(unsigned char const*& data, DWORD& size) = 0;

protected:
    ~ByteSource() = default;
};

// Whether the source's own bytes, uncompressed, are judged after the archive:
// the formats whose reader stops at an end marker (tar's zero blocks, cpio's
// trailer). The others are read by their directories, or to the input's end.
bool has_end_marker(int format);

// Whether `rest`, what follows the end of an archive of libarchive's
// `format`, is only what the format lets follow it: after a streamed zip's
// last entry its central directory and end record, then zeros; after any
// other archive zeros alone (tar's and cpio's padding). Reads `rest` to its
// end when the answer is true.
bool only_the_end_follows(int format, ByteSource& rest);

#endif
