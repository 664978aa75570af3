/*
 * Turns a worker's five hexadecimal arguments into the handles it inherited, all or nothing: one
 * malformed argument rejects the whole command line.
 */
#include "serve.h"

#include <cstring>

namespace {

int const HANDLE_VALUE_DIGITS = 8;
int const HANDLE_VALUE_COUNT = 5;

// Judges only the spelling, not whether the value names an open handle; `handle` is written only
// on success.
bool parse_handle_value(char const* text, HANDLE& handle)
{
    // Exactly eight digits fill the 32 bits of `value`, so the loop below can't overflow it.
    if (text == nullptr || std::strlen(text) != HANDLE_VALUE_DIGITS) {
        return false;
    }
    DWORD value = 0;
    for (int index = 0; index < HANDLE_VALUE_DIGITS; ++index) {
        char const digit = text[index];
        if (digit >= '0' && digit <= '9') {
            value = value * 16 + static_cast<DWORD>(digit - '0');
        } else if (digit >= 'A' && digit <= 'F') {
            // "0000001A" gives 1 at the seventh digit, then 1 * 16 + 10 = 26; lower-case digits
            // are refused.
            value = value * 16 + static_cast<DWORD>(digit - 'A' + 10);
        } else {
            return false;
        }
    }
    // A 64-bit worker sign-extends the 32 significant bits (see exextra_wire.h).
    handle = LongToHandle(static_cast<LONG>(value));
    return true;
}

} // namespace

bool parse_worker_command_line(int argc, char const* const* argv, WorkerHandles& handles)
{
    // The extra one is the program's name in argv[0].
    if (argc != HANDLE_VALUE_COUNT + 1 || argv == nullptr) {
        return false;
    }
    // Parsed into a local first, so a bad later argument leaves the caller's `handles` untouched.
    WorkerHandles parsed = {};
    if (!parse_handle_value(argv[1], parsed.host_process)
        || !parse_handle_value(argv[2], parsed.stop_event)
        || !parse_handle_value(argv[3], parsed.request_read)
        || !parse_handle_value(argv[4], parsed.reply_write)
        || !parse_handle_value(argv[5], parsed.block_mapping)) {
        return false;
    }
    handles = parsed;
    return true;
}
