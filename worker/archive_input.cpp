#include "archive_input.h"

#include <cerrno>
#include <cstdio>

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
    DWORD produced = 0;
    if (!input->stream->read(input->buffer, SourceReader::CHUNK_SIZE, produced)) {
        input->read_failed = true;
        archive_set_error(reader, EIO, "the compressed stream is damaged");
        return -1;
    }
    *buffer = input->buffer;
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
    if (stream != nullptr) {
        buffer = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, SourceReader::CHUNK_SIZE));
        if (buffer == nullptr) {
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
        || archive_read_support_filter_lz4(reader) != ARCHIVE_OK) {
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
    if (buffer != nullptr) {
        (void)HeapFree(GetProcessHeap(), 0, buffer);
        buffer = nullptr;
    }
    read_failed = false;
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

bool ArchiveInput::rest_is_empty()
{
    if (stream == nullptr) {
        return true;
    }
    for (;;) {
        DWORD produced = 0;
        if (!stream->read(buffer, SourceReader::CHUNK_SIZE, produced)) {
            return false;
        }
        if (produced == 0) {
            return true;
        }
        for (DWORD index = 0; index < produced; ++index) {
            if (buffer[index] != 0) {
                return false;
            }
        }
    }
}
