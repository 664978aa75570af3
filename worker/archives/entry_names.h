#ifndef EXEXTRA_WORKER_ENTRY_NAMES_H
#define EXEXTRA_WORKER_ENTRY_NAMES_H

#include <string>

// The longest name of one element of a path that Windows' file systems take.
size_t const LONGEST_NAME = 255;

// Whether an archive's entry `name` may be written inside the destination
// folder exactly as it is named, and if so its path relative to that folder
// in `relative`: the elements joined by backslashes, "" for the folder
// itself. "/" and "\" both separate elements; "." elements and repeated
// separators collapse. Refused, each because Windows would put the entry
// elsewhere or under another name:
// - an absolute path ("/x", "\x"), a drive ("C:x"), a UNC or device prefix
//   ("\\", "//", "\\?\", "\\.\"), and any ".." element;
// - an element that ends in a dot or a space, that is a reserved device
//   name in any case and with any extension (CON, COM1, COM¹, CONIN$ ...),
//   that holds a control character or one of < > : " | ? *, or that is
//   longer than LONGEST_NAME UTF-16 units.
bool is_local_entry_name(std::wstring const& name, std::wstring& relative);

#endif
