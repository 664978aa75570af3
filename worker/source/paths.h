#ifndef EXEXTRA_WORKER_PATHS_H
#define EXEXTRA_WORKER_PATHS_H

#include <windows.h>

// The longest path the wide calls take, in the extended-length form.
DWORD const LONGEST_PATH = 32768;

struct WidePath {
    wchar_t text[LONGEST_PATH];
};

// The full path of `path`, a string in `code_page`, in the extended-length
// form ("\\?\") when it or a name of up to `sibling_room` characters beside
// it passes MAX_PATH. False for a string that is not valid in the code
// page, for one that does not fit, and for anything but a path on a drive
// or a share: the device namespace ("\\.\", "\\?\pipe\", "\\?\GLOBALROOT\",
// a bare volume such as "\\?\C:"), and the pipe and mailslot shares of a
// server ("\\host\pipe\..."), which reach named pipes.
bool make_full_path(char const* path, UINT code_page, DWORD sibling_room, WidePath& full);

// Puts a full path from make_full_path in the extended-length form, for
// paths below it of any length; false when it would not fit.
bool make_extended_path(WidePath& full);

// True when the last element of `full` names a stream ("out.txt:hidden"),
// or a reserved device name (CON, NUL, COM1, "nul.txt", ...): no file can
// be made under such a name.
bool names_no_file(WidePath const& full);

// True when `name`, one element of a path of `length` characters, is a name
// that Windows maps to a device in any folder: CON, PRN, AUX, NUL, COM0 to
// COM9, LPT0 to LPT9 and their superscript-digit forms (COM¹ ...), CONIN$,
// CONOUT$ and CLOCK$, in any case, with any extension and with spaces before
// the extension.
bool is_reserved_device_name(wchar_t const* name, size_t length);

// The folder of `full`, with its trailing separator, into `folder`.
void folder_of(WidePath const& full, WidePath& folder);

#endif
