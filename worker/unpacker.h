#ifndef EXEXTRA_WORKER_UNPACKER_H
#define EXEXTRA_WORKER_UNPACKER_H

#include <windows.h>

#include <archive.h>

#include <string>

#include "output/disk_reserve.h"
#include "output/file_closer.h"
#include "output/made_tree.h"
#include "request/work_progress.h"
#include "source/paths.h"
#include "streams/decoded_stream.h"

// The entries of one request, written into the temporary folder: the rule
// of what an entry may be, read top to bottom in unpack_entry (its name by
// is_local_entry_name, then the limits, encryption, its type and its link),
// and the writing of each that passes.
class Unpacker {
public:
    // `destination` is the new folder's path; `buffer` holds a chunk.
    Unpacker(WidePath const& destination, unsigned char* buffer, MadeTree& tree, DiskReserve& reserve,
             FileCloser& closer, WorkProgress& progress)
        : buffer(buffer), tree(tree), reserve(reserve), closer(closer), progress(progress),
          destination_length(std::wcslen(destination.text))
    {
    }
    Unpacker(Unpacker const&) = delete;
    Unpacker& operator=(Unpacker const&) = delete;

    // From `entry`, the first, whose header read answered `status`.
    bool unpack_entries(archive* reader, archive_entry* entry, int status);
    // The one file of a stream: `stream`'s data, or `reader`'s entry's, or
    // none (both null) for a stream that decodes to nothing.
    bool write_single_file(std::wstring const& name, DecodedStream* stream, archive* reader);

private:
    bool within_limits(std::wstring const& relative) const;
    bool skip_gap(HANDLE file, LONGLONG from, LONGLONG to, bool at_end);
    bool write_entry_data(archive* reader, archive_entry* entry, HANDLE file);
    bool copy_file(std::wstring const& target, HANDLE file);
    // Hands a written file on to be timed, flushed and closed; a file that
    // failed is closed here, as it is.
    bool finish_file(HANDLE& file, bool written, FILETIME const* time);
    bool unpack_entry(archive* reader, archive_entry* entry);

    unsigned char* const buffer;
    MadeTree& tree;
    DiskReserve& reserve;
    FileCloser& closer;
    WorkProgress& progress;
    size_t const destination_length;
    DWORD entries = 0;
};

#endif
