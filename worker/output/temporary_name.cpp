/*
 * Builds temporary names that record who made them, and reads those records back to judge whether
 * the maker still runs. The field positions below serve the writer and the readers alike, so a new
 * layout changes both sides and TEMPORARY_NAME_LENGTH. temporary_owner_is_gone has
 * is_temporary_name check the form, compares the machine, and only then asks the system about the
 * process id. Doubt on that path counts as a living owner, because remove_leftovers deletes what
 * is reported as gone.
 */
#include "output/temporary_name.h"

#include <bcrypt.h>

#include <cwchar>

#include "handle.h"

namespace {

wchar_t const DIGITS[] = L"0123456789ABCDEF";
wchar_t const SUFFIX[] = L".tmp";
// Where each field starts, and its digits.
DWORD const PROCESS_AT = 1;
DWORD const PROCESS_DIGITS = 8;
// The added one leaves room for the dash between fields. Fields start at 1, 10, 27 and 44 and the
// suffix at 52; its four characters bring the total to 56.
DWORD const START_AT = PROCESS_AT + PROCESS_DIGITS + 1;
DWORD const START_DIGITS = 16;
DWORD const MACHINE_AT = START_AT + START_DIGITS + 1;
DWORD const MACHINE_DIGITS = 16;
DWORD const RANDOM_AT = MACHINE_AT + MACHINE_DIGITS + 1;
DWORD const RANDOM_DIGITS = 8;
DWORD const SUFFIX_AT = RANDOM_AT + RANDOM_DIGITS;

// Fills from the right, so short values get leading zeros: 0x1A3 in 8 digits becomes 000001A3. No
// terminating zero is written, and higher digits that do not fit are lost.
void write_hexadecimal(wchar_t* text, ULONGLONG value, DWORD digits)
{
    for (DWORD index = digits; index > 0; --index) {
        text[index - 1] = DIGITS[value & 0xF];
        value >>= 4;
    }
}

bool read_hexadecimal(wchar_t const* text, DWORD digits, ULONGLONG& value)
{
    value = 0;
    for (DWORD index = 0; index < digits; ++index) {
        wchar_t const* const digit = std::wcschr(DIGITS, text[index]);
        // wcschr also finds the zero that ends DIGITS, so without the first test a string's end
        // would pass as a digit of value 16.
        if (text[index] == L'\0' || digit == nullptr) {
            return false;
        }
        value = value * 16 + static_cast<ULONGLONG>(digit - DIGITS);
    }
    return true;
}

ULONGLONG start_time_of(HANDLE process, bool& known)
{
    FILETIME created = {};
    FILETIME exited = {};
    FILETIME kernel = {};
    FILETIME user = {};
    known = GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// FNV-1a over the characters of `text`, into `hash`.
void add_to_hash(wchar_t const* text, DWORD length, ULONGLONG& hash)
{
    for (DWORD index = 0; index < length; ++index) {
        hash = (hash ^ static_cast<ULONGLONG>(text[index])) * 0x100000001B3ull;
    }
    // An end mark after each text keeps its boundary in the hash: "ab" then "c" must not be fed in
    // as the same sequence as "a" then "bc".
    hash = (hash ^ 0xFFFFull) * 0x100000001B3ull;
}

ULONGLONG read_machine_identity()
{
    ULONGLONG hash = 0xCBF29CE484222325ull;
    bool known = false;
    HKEY key = nullptr;
    // The 64-bit view, where Windows keeps it, for 32-bit workers too.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &key)
        == ERROR_SUCCESS) {
        wchar_t guid[64] = {};
        DWORD type = 0;
        // One character is held back: a registry string may lack its zero, and the cleared last
        // element then ends it for wcslen.
        DWORD size = sizeof guid - sizeof guid[0];
        if (RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(guid), &size) == ERROR_SUCCESS
            && type == REG_SZ) {
            add_to_hash(guid, static_cast<DWORD>(std::wcslen(guid)), hash);
            known = true;
        }
        (void)RegCloseKey(key);
    }
    wchar_t name[256] = {};
    DWORD length = sizeof name / sizeof name[0];
    if (GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, name, &length)) {
        add_to_hash(name, length, hash);
        known = true;
    }
    if (!known) {
        return 0;
    }
    // Zero is kept for an unknown machine, so a hash that comes out as zero becomes 1.
    return hash != 0 ? hash : 1;
}

// Read once: it cannot change while the worker runs.
ULONGLONG machine_identity()
{
    static ULONGLONG const identity = read_machine_identity();
    return identity;
}

} // namespace

// `name` needs room for 57 characters, the zero included. Both steps that can fail come before the
// first write, so a false result leaves it untouched.
bool make_temporary_name(wchar_t* name)
{
    ULONG random = 0;
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&random), sizeof random,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        return false;
    }
    bool known = false;
    ULONGLONG const start = start_time_of(GetCurrentProcess(), known);
    if (!known) {
        return false;
    }
    name[0] = L'~';
    write_hexadecimal(name + PROCESS_AT, GetCurrentProcessId(), PROCESS_DIGITS);
    name[START_AT - 1] = L'-';
    write_hexadecimal(name + START_AT, start, START_DIGITS);
    name[MACHINE_AT - 1] = L'-';
    write_hexadecimal(name + MACHINE_AT, machine_identity(), MACHINE_DIGITS);
    name[RANDOM_AT - 1] = L'-';
    write_hexadecimal(name + RANDOM_AT, random, RANDOM_DIGITS);
    std::wmemcpy(name + SUFFIX_AT, SUFFIX, sizeof SUFFIX / sizeof SUFFIX[0]);
    return true;
}

bool is_temporary_name(wchar_t const* name)
{
    ULONGLONG value = 0;
    // The length goes first, so that the fixed positions after it stay within the string.
    return std::wcslen(name) == TEMPORARY_NAME_LENGTH && name[0] == L'~'
        && read_hexadecimal(name + PROCESS_AT, PROCESS_DIGITS, value) && name[START_AT - 1] == L'-'
        && read_hexadecimal(name + START_AT, START_DIGITS, value) && name[MACHINE_AT - 1] == L'-'
        && read_hexadecimal(name + MACHINE_AT, MACHINE_DIGITS, value) && name[RANDOM_AT - 1] == L'-'
        && read_hexadecimal(name + RANDOM_AT, RANDOM_DIGITS, value)
        && std::wcscmp(name + SUFFIX_AT, SUFFIX) == 0;
}

bool temporary_owner_is_gone(wchar_t const* name)
{
    ULONGLONG process_id = 0;
    ULONGLONG start = 0;
    ULONGLONG machine = 0;
    if (!is_temporary_name(name) || !read_hexadecimal(name + PROCESS_AT, PROCESS_DIGITS, process_id)
        || !read_hexadecimal(name + START_AT, START_DIGITS, start)
        || !read_hexadecimal(name + MACHINE_AT, MACHINE_DIGITS, machine)) {
        return false;
    }
    // Process ids belong to one machine: another's worker may run right now.
    if (machine == 0 || machine != machine_identity()) {
        return false;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(process_id));
    if (process == nullptr) {
        // No such process; any other refusal may hide a live one.
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    bool known = false;
    // Windows reuses process ids: another start time means the maker ended and a newer process has
    // its id.
    bool const same_start = start_time_of(process, known) == start;
    DWORD exit_code = 0;
    // An ended process can still be opened while someone holds a handle to it, so the exit code
    // decides. A failed query counts as running.
    bool const running = GetExitCodeProcess(process, &exit_code) == 0 || exit_code == STILL_ACTIVE;
    close_handle(process, nullptr);
    return known && !(same_start && running);
}
