#ifndef EXEXTRA_TOOLS_REASON_TEXT_H
#define EXEXTRA_TOOLS_REASON_TEXT_H

#include <windows.h>

#include <cstddef>

// A false answer's reason as a person reads it: its code, its name in
// exextra.h and its text from exextra.dll's message table or the system's,
// "0x2000E013 EXEXTRA_ERROR_DAMAGED: The source is damaged."
void describe_reason(DWORD reason, char* text, size_t size);

#endif
