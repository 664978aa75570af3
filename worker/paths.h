#ifndef EXEXTRA_WORKER_PATHS_H
#define EXEXTRA_WORKER_PATHS_H

#include <windows.h>

// The longest path the wide calls take, in the extended-length form.
DWORD const LONGEST_PATH = 32768;

struct WidePath {
    wchar_t text[LONGEST_PATH];
};

// The full path of `path`, a string in the active code page, in the
// extended-length form ("\\?\") when it or a file of up to `sibling_room`
// characters beside it passes MAX_PATH. False for a string that is not
// valid in the code page, for a path in the device namespace ("\\.\", and
// the reserved names such as NUL or COM1 that resolve there), and for one
// that does not fit.
bool make_full_path(char const* path, DWORD sibling_room, WidePath& full);

// True when the last element of `full` names a stream ("out.txt:hidden"),
// or a reserved device name (CON, NUL, COM1, "nul.txt", ...): no file can
// be made under such a name.
bool names_no_file(WidePath const& full);

// The folder of `full`, with its trailing separator, into `folder`.
void folder_of(WidePath const& full, WidePath& folder);

#endif
