#ifndef EXEXTRA_TESTS_EXTRACTION_FILES_H
#define EXEXTRA_TESTS_EXTRACTION_FILES_H

#include <set>
#include <string>

// Lines of text, `size` bytes in all.
std::string text_of(size_t size);
// Bytes that do not compress, so that they span many reads.
std::string noise_of(size_t size);
std::string gzip_of(std::string const& data);
std::string zlib_of(std::string const& data);

void write_file(std::string const& path, std::string const& data);
bool read_file(std::string const& path, std::string& data);
// The names in `folder`, "." and ".." aside.
std::set<std::string> files_in(std::string const& folder);
// Makes `folder` and empties it of what an earlier run left.
void make_empty_folder(std::string const& folder);

// The name of each folder that long_folder makes.
extern std::string const LONG_NAME;
// The extended-length form of `relative`, for the wide calls.
std::wstring extended(std::string const& relative);
// Folders of long names below `folder`, until the path passes `length`
// characters; the relative path of the deepest, and no file in it.
std::string long_folder(std::string const& folder, size_t length);

#endif
