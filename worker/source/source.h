#ifndef EXEXTRA_WORKER_SOURCE_H
#define EXEXTRA_WORKER_SOURCE_H

#include <windows.h>

#include "request/work_progress.h"
#include "source/paths.h"

// The source of a request, read in chunks into a buffer of its own, with a
// progress report for every read.
class SourceReader {
public:
    // One read per chunk: large enough that the system calls and the progress
    // reports vanish beside the decoding, small enough to stay in the cache.
    static DWORD const CHUNK_SIZE = 256 * 1024;

    explicit SourceReader(WorkProgress& progress) : progress(progress) {}
    ~SourceReader() { close(); }
    SourceReader(SourceReader const&) = delete;
    SourceReader& operator=(SourceReader const&) = delete;

    // Opens a regular disk file; pipes, consoles and other devices may never
    // deliver data, or deliver it only once, and are refused.
    bool open(WidePath const& path);
    void close();

    // Makes at least `count` bytes (at most CHUNK_SIZE) available at data(),
    // fewer only where the file ends; false when a read fails.
    bool fill(DWORD count);
    unsigned char const* data() const { return buffer + start; }
    DWORD available() const { return end - start; }
    void consume(DWORD count) { start += count; }
    // True when nothing is left to read, buffered or not.
    bool at_end();

    // For readers that move about in the file: the position of data(), and
    // a move to `offset`, which empties the buffer.
    LONGLONG position() const { return file_position - available(); }
    bool seek(LONGLONG offset);
    LONGLONG size() const { return file_size; }

    WorkProgress& progress;

private:
    HANDLE file = INVALID_HANDLE_VALUE;
    LONGLONG file_size = 0;
    LONGLONG file_position = 0;
    bool file_ended = false;
    DWORD start = 0;
    DWORD end = 0;
    unsigned char* buffer = nullptr;
};

#endif
