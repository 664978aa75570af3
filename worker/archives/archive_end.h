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

// Where an ISO 9660 image's primary volume descriptor stands, and the
// image's length that it gives (its volume space in logical blocks); 0 when
// `descriptor` is none.
ULONGLONG const VOLUME_DESCRIPTOR_OFFSET = 16 * 2048;
DWORD const VOLUME_DESCRIPTOR_SIZE = 2048;
ULONGLONG volume_length(unsigned char const* descriptor);

// Whether `rest`, what follows the end of an archive of libarchive's
// `format`, is only what the format lets follow it: the first `belonging`
// bytes still belong to it (the rest of an ISO 9660 volume after its last
// file); after a streamed zip's last entry come its central directory and
// end record; then zeros alone (tar's and cpio's padding). Reads `rest` to
// its end when the answer is true.
bool only_the_end_follows(int format, ULONGLONG belonging, ByteSource& rest);

#endif
