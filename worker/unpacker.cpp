#include "unpacker.h"

#include <archive_entry.h>

#include "archives/archive_failure.h"
#include "archives/archive_members.h"
#include "archives/entry_fields.h"
#include "archives/entry_names.h"
#include "handle.h"
#include "output/commit.h"
#include "request/failure.h"
#include "source/source.h"
#include "unpack.h"

namespace {

DWORD const CHUNK_SIZE = SourceReader::CHUNK_SIZE;

// How deep an entry's path is: its elements.
size_t depth_of(std::wstring const& relative)
{
    size_t depth = 1;
    for (wchar_t character : relative) {
        depth += character == L'\\' ? 1 : 0;
    }
    return depth;
}

} // namespace


// No full path of an entry is ever built, but the tree must stay where the
// wide calls reach it: the destination's path and the entry's together.
bool Unpacker::within_limits(std::wstring const& relative) const
{
    return (destination_length + 1 + relative.size() <= LONGEST_TOTAL_PATH && depth_of(relative) <= LONGEST_ENTRY_DEPTH)
           || failed(EXEXTRA_ERROR_ARCHIVE_LIMIT);
}

bool Unpacker::finish_file(HANDLE& file, bool written, FILETIME const* time)
{
    if (!written) {
        close_handle(file, INVALID_HANDLE_VALUE);
        return false;
    }
    return closer.hand_over(file, time) || failed(reason_of_write_error(GetLastError()));
}

// A sparse entry's gap from `from` to `to`, which the disk counts like data:
// the file's position moves on, and at the entry's end its end moves too.
bool Unpacker::skip_gap(HANDLE file, LONGLONG from, LONGLONG to, bool at_end)
{
    if (!reserve.allow(static_cast<ULONGLONG>(to - from))) {
        return false;
    }
    LARGE_INTEGER position;
    position.QuadPart = to;
    if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN) || (at_end && !SetEndOfFile(file))) {
        return failed(reason_of_write_error(GetLastError()));
    }
    return true;
}

// The data in blocks at their offsets: the gaps of a sparse entry become
// zeros on the disk, and count against the reserve like data.
bool Unpacker::write_entry_data(archive* reader, archive_entry* entry, HANDLE file)
{
    bool const sparse = archive_entry_sparse_count(entry) > 0;
    LONGLONG end = 0;
    for (;;) {
        void const* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int const status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            return failed_in_archive(reader);
        }
        // Blocks that go back, or a gap in an entry that has none.
        if (offset < end || size > MAXDWORD || (offset > end && !sparse)) {
            return failed(EXEXTRA_ERROR_DAMAGED);
        }
        if (offset > end && !skip_gap(file, end, offset, false)) {
            return false;
        }
        if (!write_all(file, static_cast<unsigned char const*>(block), static_cast<DWORD>(size), reserve, progress)) {
            return false;
        }
        end = offset + static_cast<LONGLONG>(size);
    }
    // A sparse entry may end in a gap; any other must end where its data do,
    // or it was cut (the rest in another part of a split set, say).
    LONGLONG const size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : end;
    if (size < end || (size > end && !sparse)) {
        return failed(EXEXTRA_ERROR_DAMAGED);
    }
    if (size > end && !skip_gap(file, end, size, true)) {
        return false;
    }
    return true;
}

// A hard link becomes a copy of the earlier regular entry it names, read
// through the file this request made, relative to its folder.
bool Unpacker::copy_file(std::wstring const& target, HANDLE file)
{
    HANDLE source = tree.open_file(target);
    bool copied = source != INVALID_HANDLE_VALUE;
    while (copied) {
        DWORD read = 0;
        copied = ReadFile(source, buffer, CHUNK_SIZE, &read, nullptr) != 0 || failed(ERROR_WRITE_FAULT);
        if (!copied || read == 0) {
            break;
        }
        copied = write_all(file, buffer, read, reserve, progress);
    }
    close_handle(source, INVALID_HANDLE_VALUE);
    return copied;
}

bool Unpacker::unpack_entry(archive* reader, archive_entry* entry)
{
    if (is_archive_index(archive_format(reader), archive_entry_pathname(entry))) {
        return true;
    }
    std::wstring name;
    std::wstring relative;
    if (!entry_name(reader, entry, name)) {
        return failed(EXEXTRA_ERROR_UNDECODABLE_NAME);
    }
    if (!is_local_entry_name(name, relative)) {
        tell_debugger(L"an entry refused by its name: ", name.c_str());
        return failed(EXEXTRA_ERROR_UNSAFE_NAME);
    }
    if (!within_limits(relative)) {
        return false;
    }
    // No password can come with a request.
    if (archive_entry_is_encrypted(entry)) {
        return failed(EXEXTRA_ERROR_ENCRYPTED);
    }
    FILETIME time;
    bool const has_time = entry_time(entry, time);
    wchar_t const* const link = archive_entry_hardlink_w(entry);
    int const format = archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK;
    // An ar member's mode holds no type: every member is a file.
    auto const type = archive_entry_filetype(entry) == 0 && format == ARCHIVE_FORMAT_AR
                          ? AE_IFREG
                          : archive_entry_filetype(entry);
    if (link == nullptr && type == AE_IFDIR) {
        // The folder itself, as "./" in many tar files.
        return relative.empty() || tree.make_folder(relative, has_time ? &time : nullptr);
    }
    std::wstring target;
    if (relative.empty()) {
        // A file where the folder itself is.
        return failed(EXEXTRA_ERROR_DUPLICATE_ENTRY);
    }
    if (link == nullptr && type != AE_IFREG) {
        // Symbolic links, devices, FIFOs and sockets have no exact form here.
        return failed(EXEXTRA_ERROR_SPECIAL_ENTRY);
    }
    // A link whose data come with it (as newc cpio's last link of a file)
    // would leave the earlier links without them, unless every link carries them.
    bool const own_data = link != nullptr && archive_entry_size(entry) > 0 && links_carry_data(archive_format(reader));
    if (link != nullptr && !is_local_entry_name(link, target)) {
        return failed(EXEXTRA_ERROR_UNSAFE_NAME);
    }
    if (link != nullptr && archive_entry_size(entry) > 0 && !own_data) {
        return failed(EXEXTRA_ERROR_SPECIAL_ENTRY);
    }
    HANDLE file = tree.create_file(relative);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool const written =
        link != nullptr && !own_data ? copy_file(target, file) : write_entry_data(reader, entry, file);
    return finish_file(file, written, has_time ? &time : nullptr);
}

bool Unpacker::unpack_entries(archive* reader, archive_entry* entry, int status)
{
    for (;;) {
        if (status == ARCHIVE_EOF) {
            return true;
        }
        // A warning is a fault libarchive read past: it fails the request.
        if (status != ARCHIVE_OK) {
            return failed_in_archive(reader);
        }
        if (++entries > LONGEST_ENTRY_COUNT) {
            return failed(EXEXTRA_ERROR_ARCHIVE_LIMIT);
        }
        progress.report();
        if (!unpack_entry(reader, entry)) {
            return false;
        }
        status = archive_read_next_header(reader, &entry);
    }
}

bool Unpacker::write_single_file(std::wstring const& name, DecodedStream* stream, archive* reader)
{
    std::wstring relative;
    if (!is_local_entry_name(name, relative) || relative.empty()) {
        return failed(EXEXTRA_ERROR_UNSAFE_NAME);
    }
    if (!within_limits(relative)) {
        return false;
    }
    HANDLE file = tree.create_file(relative);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool written = true;
    for (;;) {
        DWORD produced = 0;
        if (stream != nullptr) {
            written = stream->read(buffer, CHUNK_SIZE, produced);
        } else if (reader != nullptr) {
            la_ssize_t const size = archive_read_data(reader, buffer, CHUNK_SIZE);
            written = size >= 0 || failed_in_archive(reader);
            produced = written ? static_cast<DWORD>(size) : 0;
        }
        if (!written || produced == 0) {
            break;
        }
        written = write_all(file, buffer, produced, reserve, progress);
        if (!written) {
            break;
        }
    }
    return finish_file(file, written, nullptr);
}

