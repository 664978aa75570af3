#include "paths.h"

#include <cwchar>

namespace {

wchar_t const EXTENDED_PREFIX[] = L"\\\\?\\";
wchar_t const EXTENDED_UNC_PREFIX[] = L"\\\\?\\UNC\\";
wchar_t const DEVICE_PREFIX[] = L"\\\\.\\";
DWORD const EXTENDED_PREFIX_LENGTH = 4;

bool starts_with(wchar_t const* text, wchar_t const* prefix)
{
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

wchar_t upper(wchar_t character)
{
    return character >= L'a' && character <= L'z' ? static_cast<wchar_t>(character - L'a' + L'A') : character;
}

bool same_ascii_name(wchar_t const* name, size_t length, char const* reserved)
{
    size_t index = 0;
    for (; index < length && reserved[index] != '\0'; ++index) {
        if (upper(name[index]) != static_cast<wchar_t>(reserved[index])) {
            return false;
        }
    }
    return index == length && reserved[index] == '\0';
}

// What the system maps to a device in any folder, with any extension.
bool is_reserved_device_name(wchar_t const* name, size_t length)
{
    static char const* const RESERVED[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (char const* reserved : RESERVED) {
        if (same_ascii_name(name, length, reserved)) {
            return true;
        }
    }
    if (length == 4 && (same_ascii_name(name, 3, "COM") || same_ascii_name(name, 3, "LPT"))) {
        return name[3] >= L'0' && name[3] <= L'9';
    }
    return false;
}

// Where the elements of `full` start, past its drive or share prefix.
wchar_t const* after_root(wchar_t const* full)
{
    wchar_t const* rest = full;
    if (starts_with(rest, EXTENDED_UNC_PREFIX)) {
        rest += std::wcslen(EXTENDED_UNC_PREFIX);
    } else if (starts_with(rest, EXTENDED_PREFIX)) {
        rest += EXTENDED_PREFIX_LENGTH;
    } else if (rest[0] == L'\\' && rest[1] == L'\\') {
        rest += 2;
    }
    if (rest[0] != L'\0' && rest[1] == L':') {
        rest += 2;
    }
    return rest;
}

} // namespace

bool make_full_path(char const* path, DWORD sibling_room, WidePath& full)
{
    WidePath wide;
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide.text, LONGEST_PATH) == 0) {
        return false;
    }
    // Room for the prefix in front, should the path need it.
    wchar_t* const target = full.text + std::wcslen(EXTENDED_UNC_PREFIX);
    DWORD const capacity = LONGEST_PATH - static_cast<DWORD>(std::wcslen(EXTENDED_UNC_PREFIX));
    DWORD const length = GetFullPathNameW(wide.text, capacity, target, nullptr);
    if (length == 0 || length >= capacity) {
        return false;
    }
    if (starts_with(target, DEVICE_PREFIX) || (starts_with(target, EXTENDED_PREFIX) && target[4] == L'.')) {
        return false;
    }
    bool const extended = starts_with(target, EXTENDED_PREFIX);
    bool const fits = length + sibling_room < MAX_PATH;
    if (extended || fits) {
        std::wmemmove(full.text, target, length + 1);
        return true;
    }
    if (target[0] == L'\\' && target[1] == L'\\') {
        // \\server\share\... becomes \\?\UNC\server\share\...
        std::wmemmove(full.text + std::wcslen(EXTENDED_UNC_PREFIX), target + 2, length - 1);
        std::wmemcpy(full.text, EXTENDED_UNC_PREFIX, std::wcslen(EXTENDED_UNC_PREFIX));
    } else {
        std::wmemmove(full.text + EXTENDED_PREFIX_LENGTH, target, length + 1);
        std::wmemcpy(full.text, EXTENDED_PREFIX, EXTENDED_PREFIX_LENGTH);
    }
    return true;
}

bool names_no_file(WidePath const& full)
{
    wchar_t const* const elements = after_root(full.text);
    if (std::wcschr(elements, L':') != nullptr) {
        return true;
    }
    wchar_t const* const separator = std::wcsrchr(elements, L'\\');
    wchar_t const* const name = separator != nullptr ? separator + 1 : elements;
    // The device is the part before any extension, trailing spaces aside.
    size_t length = std::wcscspn(name, L".");
    while (length > 0 && name[length - 1] == L' ') {
        --length;
    }
    return name[0] == L'\0' || is_reserved_device_name(name, length);
}

void folder_of(WidePath const& full, WidePath& folder)
{
    std::wmemcpy(folder.text, full.text, LONGEST_PATH);
    wchar_t* const separator = std::wcsrchr(folder.text, L'\\');
    if (separator != nullptr) {
        separator[1] = L'\0';
    }
}
