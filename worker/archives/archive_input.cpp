#include "archives/archive_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Names by each format's own rules: UTF-8 where the format leaves it open
// (tar without pax, cpio, zip without its UTF-8 mark, lha); a cabinet's names
// without its UTF-8 mark are in the code page of DOS, as the format fixes.
// Formats that store UTF-16 (7z, rar) need nothing. An ISO image is read
// by its Joliet names, in UTF-16, as Windows reads it: Rock Ridge's are bytes
// of no stated code page.
char const NAME_OPTIONS[] = "tar:hdrcharset=UTF-8,cpio:hdrcharset=UTF-8,lha:hdrcharset=UTF-8,"
                            "cab:hdrcharset=CP437,iso9660:!rockridge";
char const UTF8_ZIP_NAMES[] = "zip:hdrcharset=UTF-8";
char const DOS_ZIP_NAMES[] = "zip:hdrcharset=CP437";

// Every reader that needs nothing outside the archive. Left out: mtree,
// whose entries name files on this machine to read, and the "raw" and
// "empty" readers, which would take any input for an archive.
bool support_formats(archive* reader)
{
    return archive_read_support_format_7zip(reader) == ARCHIVE_OK
        && archive_read_support_format_ar(reader) == ARCHIVE_OK
        && archive_read_support_format_cab(reader) == ARCHIVE_OK
        && archive_read_support_format_cpio(reader) == ARCHIVE_OK
        && archive_read_support_format_iso9660(reader) == ARCHIVE_OK
        && archive_read_support_format_lha(reader) == ARCHIVE_OK
        && archive_read_support_format_rar(reader) == ARCHIVE_OK
        && archive_read_support_format_rar5(reader) == ARCHIVE_OK
        && archive_read_support_format_tar(reader) == ARCHIVE_OK
        && archive_read_support_format_warc(reader) == ARCHIVE_OK
        && archive_read_support_format_zip(reader) == ARCHIVE_OK;
}

// Only the filters libarchive runs itself: never one that starts a program.
// The worker decodes the other compressions itself, so that their checks
// hold; a compression inside one of those is not undone here.
bool support_own_filters(archive* reader)
{
    return archive_read_support_filter_compress(reader) == ARCHIVE_OK
        && archive_read_support_filter_lz4(reader) == ARCHIVE_OK
        && archive_read_support_filter_uu(reader) == ARCHIVE_OK;
}

} // namespace

la_ssize_t ArchiveInput::read_source(archive* reader, void* data, void const** buffer)
{
    auto* const input = static_cast<ArchiveInput*>(data);
    if (!input->source.fill(SourceReader::CHUNK_SIZE)) {
        input->read_failed = true;
        archive_set_error(reader, EIO, "the source cannot be read");
        return -1;
    }
    DWORD const size = input->source.available();
    *buffer = input->source.data();
    input->source.consume(size);
    return static_cast<la_ssize_t>(size);
}

la_ssize_t ArchiveInput::read_stream(archive* reader, void* data, void const** buffer)
{
    auto* const input = static_cast<ArchiveInput*>(data);
    // The chunk handed before stays as it is: libarchive may not have consumed it all.
    int const next = 1 - input->current;
    DWORD produced = 0;
    if (!input->stream->read(input->buffers[next], SourceReader::CHUNK_SIZE, produced)) {
        input->read_failed = true;
        archive_set_error(reader, EIO, "the compressed stream is damaged");
        return -1;
    }
    input->current = next;
    input->buffer_start[next] = input->handed;
    input->buffer_size[next] = produced;
    input->note_decoded(input->buffers[next], input->handed, produced);
    input->handed += produced;
    *buffer = input->buffers[next];
    return static_cast<la_ssize_t>(produced);
}

la_int64_t ArchiveInput::skip_source(archive* reader, void* data, la_int64_t request)
{
    auto* const input = static_cast<ArchiveInput*>(data);
    LONGLONG const from = input->source.position();
    LONGLONG const left = input->source.size() - from;
    LONGLONG const skipped = request < left ? request : left;
    if (skipped <= 0) {
        return 0;
    }
    if (!input->source.seek(from + skipped)) {
        input->read_failed = true;
        archive_set_error(reader, EIO, "the source cannot be read");
        return -1;
    }
    return skipped;
}

la_int64_t ArchiveInput::seek_source(archive* reader, void* data, la_int64_t offset, int whence)
{
    auto* const input = static_cast<ArchiveInput*>(data);
    LONGLONG base = 0;
    if (whence == SEEK_CUR) {
        base = input->source.position();
    } else if (whence == SEEK_END) {
        base = input->source.size();
    }
    LONGLONG const target = base + offset;
    if (target < 0 || !input->source.seek(target)) {
        archive_set_error(reader, EINVAL, "the source cannot be read there");
        return ARCHIVE_FATAL;
    }
    return target;
}

archive* ArchiveInput::open_with_callbacks()
{
    for (int index = 0; index < 2 && stream != nullptr; ++index) {
        buffers[index] = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, SourceReader::CHUNK_SIZE));
        if (buffers[index] == nullptr) {
            return nullptr;
        }
    }
    bool const set = archive_read_set_callback_data(reader, this) == ARCHIVE_OK
                     && archive_read_set_read_callback(reader, stream != nullptr ? read_stream : read_source)
                            == ARCHIVE_OK
                     && (stream != nullptr
                         || (archive_read_set_skip_callback(reader, skip_source) == ARCHIVE_OK
                             && archive_read_set_seek_callback(reader, seek_source) == ARCHIVE_OK));
    if (!set || archive_read_open1(reader) != ARCHIVE_OK) {
        return nullptr;
    }
    return reader;
}

archive* ArchiveInput::open_archive(bool dos_zip_names)
{
    close();
    reader = archive_read_new();
    if (reader == nullptr || !support_formats(reader) || (stream == nullptr && !support_own_filters(reader))
        || archive_read_set_options(reader, NAME_OPTIONS) != ARCHIVE_OK
        || archive_read_set_options(reader, dos_zip_names ? DOS_ZIP_NAMES : UTF8_ZIP_NAMES) != ARCHIVE_OK) {
        return nullptr;
    }
    return open_with_callbacks();
}

archive* ArchiveInput::open_single_stream()
{
    close();
    reader = archive_read_new();
    // The raw reader takes no empty data: the empty reader does.
    if (reader == nullptr || archive_read_support_format_raw(reader) != ARCHIVE_OK
        || archive_read_support_format_empty(reader) != ARCHIVE_OK
        || archive_read_support_filter_compress(reader) != ARCHIVE_OK
        || archive_read_support_filter_lz4(reader) != ARCHIVE_OK
        || archive_read_support_filter_uu(reader) != ARCHIVE_OK) {
        return nullptr;
    }
    return open_with_callbacks();
}

void ArchiveInput::close()
{
    if (reader != nullptr) {
        (void)archive_read_free(reader);
        reader = nullptr;
    }
    for (unsigned char*& held : buffers) {
        if (held != nullptr) {
            (void)HeapFree(GetProcessHeap(), 0, held);
            held = nullptr;
        }
    }
    buffer_start[0] = buffer_start[1] = 0;
    buffer_size[0] = buffer_size[1] = 0;
    current = 0;
    handed = 0;
    std::memset(volume_descriptor, 0, sizeof volume_descriptor);
    read_failed = false;
}

void ArchiveInput::note_decoded(unsigned char const* data, ULONGLONG offset, DWORD size)
{
    ULONGLONG const first = offset > VOLUME_DESCRIPTOR_OFFSET ? offset : VOLUME_DESCRIPTOR_OFFSET;
    ULONGLONG const last = offset + size < VOLUME_DESCRIPTOR_OFFSET + VOLUME_DESCRIPTOR_SIZE
                               ? offset + size
                               : VOLUME_DESCRIPTOR_OFFSET + VOLUME_DESCRIPTOR_SIZE;
    if (first < last) {
        std::memcpy(volume_descriptor + (first - VOLUME_DESCRIPTOR_OFFSET), data + (first - offset),
                    static_cast<size_t>(last - first));
    }
}

ULONGLONG ArchiveInput::belonging_after(int format, ULONGLONG end) const
{
    ULONGLONG const length =
        (format & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ISO9660 ? volume_length(volume_descriptor) : 0;
    return length > end ? length - end : 0;
}

bool ArchiveInput::unrecognised() const
{
    return reader != nullptr && !read_failed && archive_format(reader) == 0;
}

bool ArchiveInput::decodes_to_nothing(int status) const
{
    // Through a filter: plain empty data are no compressed stream.
    return status == ARCHIVE_EOF && reader != nullptr && !read_failed && archive_format(reader) == ARCHIVE_FORMAT_EMPTY
        && archive_filter_count(reader) >= 2 && archive_errno(reader) == 0;
}

// The decoded data from `offset` on: first what libarchive was handed but
// did not consume, then the rest of the stream, read to its end.
class ArchiveInput::HeldThenDecoded : public ByteSource {
public:
    HeldThenDecoded(ArchiveInput& input, ULONGLONG offset) : input(input), offset(offset) {}

    // Whether `offset` lies in what is held.
    bool ready() const
    {
        int const older = input.buffer_size[1 - input.current] > 0 ? 1 - input.current : input.current;
        return offset >= input.buffer_start[older] && offset <= input.handed;
    }

    bool next(unsigned char const*& data, DWORD& size) override
    {
        int const order[2] = {1 - input.current, input.current};
        for (; held < 2; ++held) {
            int const index = order[held];
            ULONGLONG const end = input.buffer_start[index] + input.buffer_size[index];
            if (input.buffer_size[index] > 0 && offset < end) {
                data = input.buffers[index] + (offset - input.buffer_start[index]);
                size = static_cast<DWORD>(end - offset);
                offset = end;
                ++held;
                return true;
            }
        }
        // The chunk libarchive holds is not refilled: the other one takes the stream.
        unsigned char* const buffer = input.buffers[1 - input.current];
        DWORD produced = 0;
        if (!input.stream->read(buffer, SourceReader::CHUNK_SIZE, produced)) {
            return false;
        }
        data = buffer;
        size = produced;
        return true;
    }

private:
    ArchiveInput& input;
    ULONGLONG offset;
    int held = 0;
};

// The source's own bytes from `offset` to its end.
class ArchiveInput::SourceFrom : public ByteSource {
public:
    SourceFrom(SourceReader& source, LONGLONG offset) : source(source), offset(offset) {}

    bool next(unsigned char const*& data, DWORD& size) override
    {
        if (!started) {
            started = true;
            if (!source.seek(offset)) {
                return false;
            }
        }
        source.consume(source.available());
        if (!source.fill(SourceReader::CHUNK_SIZE)) {
            return false;
        }
        data = source.data();
        size = source.available();
        return true;
    }

private:
    SourceReader& source;
    LONGLONG offset;
    bool started = false;
};

// What libarchive's own filter (compress, legacy lz4, uudecode) decodes
// from the source, from `offset` on: the source decoded once more, since
// the first reader has gone on past what it handed its format.
class ArchiveInput::FilteredFrom : public ByteSource {
public:
    explicit FilteredFrom(ArchiveInput& input) : input(input) {}

    // Decodes up to `offset`, noting what passes.
    bool start(ULONGLONG offset)
    {
        buffer = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, SourceReader::CHUNK_SIZE));
        archive_entry* entry = nullptr;
        if (buffer == nullptr || !input.source.seek(0) || input.open_single_stream() == nullptr
            || archive_read_next_header(input.reader, &entry) != ARCHIVE_OK) {
            return false;
        }
        for (ULONGLONG decoded = 0;;) {
            if (!decode()) {
                return false;
            }
            input.note_decoded(buffer, decoded, length);
            if (decoded + length > offset || length == 0) {
                DWORD const skipped = static_cast<DWORD>(offset - decoded < length ? offset - decoded : length);
                left = buffer + skipped;
                length -= skipped;
                return true;
            }
            decoded += length;
        }
    }

    ~FilteredFrom()
    {
        if (buffer != nullptr) {
            (void)HeapFree(GetProcessHeap(), 0, buffer);
        }
    }
    FilteredFrom(FilteredFrom const&) = delete;
    FilteredFrom& operator=(FilteredFrom const&) = delete;

    bool next(unsigned char const*& data, DWORD& size) override
    {
        if (left == nullptr) {
            if (!decode()) {
                return false;
            }
            left = buffer;
        }
        data = left;
        size = length;
        left = nullptr;
        return true;
    }

private:
    bool decode()
    {
        la_ssize_t const decoded = archive_read_data(input.reader, buffer, SourceReader::CHUNK_SIZE);
        length = decoded > 0 ? static_cast<DWORD>(decoded) : 0;
        return decoded >= 0;
    }

    ArchiveInput& input;
    unsigned char* buffer = nullptr;
    // What start() decoded past the offset, not yet handed on.
    unsigned char const* left = nullptr;
    DWORD length = 0;
};

bool ArchiveInput::ends_cleanly()
{
    int const format = archive_format(reader);
    la_int64_t const stopped = archive_filter_bytes(reader, 0);
    if (stopped < 0) {
        return false;
    }
    ULONGLONG const end = static_cast<ULONGLONG>(stopped);
    if (stream != nullptr) {
        HeldThenDecoded rest(*this, end);
        return rest.ready() && only_the_end_follows(format, belonging_after(format, end), rest);
    }
    if (archive_filter_count(reader) > 1) {
        FilteredFrom rest(*this);
        return rest.start(end) && only_the_end_follows(format, belonging_after(format, end), rest);
    }
    if (!has_end_marker(format)) {
        return true;
    }
    SourceFrom rest(source, stopped);
    return only_the_end_follows(format, 0, rest);
}
