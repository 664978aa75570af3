#ifndef EXEXTRA_CLIENT_LAUNCH_H
#define EXEXTRA_CLIENT_LAUNCH_H

#include <windows.h>

constexpr DWORD LAUNCH_PAUSE_MILLISECONDS = 2000;
constexpr DWORD COMMAND_LINE_CAPACITY = 260;
constexpr DWORD INHERITED_HANDLE_COUNT = 5;

// Bounded wide formatting into a command-line buffer, always terminated; the
// formatting's result: the characters written, or -1 when the text was cut.
int format_command_line(wchar_t (&buffer)[COMMAND_LINE_CAPACITY], wchar_t const* format, ...);

#endif
