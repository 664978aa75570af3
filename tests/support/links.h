#ifndef EXEXTRA_TESTS_LINKS_H
#define EXEXTRA_TESTS_LINKS_H

#include <string>

// Links made as someone who may write into a folder would make them: on
// Windows a symbolic link; under Wine, whose CreateSymbolicLinkW makes
// nothing, a Unix symbolic link made from the Linux side, which Wine shows
// as a link folder (or as a plain file, for a link to a file) and follows.
// Paths are absolute Windows paths.
bool running_under_wine();
bool make_link(std::wstring const& link, std::wstring const& target, bool to_folder);

// Removes `path` and everything in it without following any link in it.
void remove_without_following(std::wstring const& path);

#endif
