#ifndef EXEXTRA_CLIENT_LAUNCH_H
#define EXEXTRA_CLIENT_LAUNCH_H

#include <windows.h>

constexpr DWORD LAUNCH_PAUSE_MILLISECONDS = 2000;
constexpr DWORD COMMAND_LINE_CAPACITY = 260;
constexpr DWORD INHERITED_HANDLE_COUNT = 5;

// Bounded wide formatting into a command-line buffer, always terminated; the
// formatting's result: the characters written, or -1 when the text was cut.
int format_command_line(wchar_t (&buffer)[COMMAND_LINE_CAPACITY], wchar_t const* format, ...);

// The worker's command line: its name, then the host process, the stop event,
// the request pipe's read end, the reply pipe's write end and the block
// mapping, each as the eight upper-case hexadecimal digits of the handle's
// low 32 bits. The formatting's result, as above.
int format_worker_command_line(wchar_t (&buffer)[COMMAND_LINE_CAPACITY], HANDLE host, HANDLE stop,
                               HANDLE request, HANDLE reply, HANDLE block);

#endif
