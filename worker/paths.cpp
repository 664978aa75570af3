/*
 * Turns a narrow path into a full wide one on a drive, a volume or a share, and answers questions
 * about such paths. make_full_path converts the string, lets Windows resolve it, refuses other
 * namespaces through is_file_namespace, and adds the extended prefix when the length calls for it.
 * names_no_file expects a path in a form that is_file_namespace accepts, since after_root skips
 * the root without checking it again: a volume name there must have its closing brace.
 */
#include "paths.h"

#include <cwchar>

#include "failure.h"

namespace {

wchar_t const EXTENDED_PREFIX[] = L"\\\\?\\";
wchar_t const EXTENDED_UNC_PREFIX[] = L"\\\\?\\UNC\\";
wchar_t const VOLUME_PREFIX[] = L"Volume{";
DWORD const EXTENDED_PREFIX_LENGTH = 4;
DWORD const EXTENDED_UNC_PREFIX_LENGTH = 8;

bool starts_with(wchar_t const* text, wchar_t const* prefix)
{
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

wchar_t upper(wchar_t character)
{
    return character >= L'a' && character <= L'z' ? static_cast<wchar_t>(character - L'a' + L'A') : character;
}

// `reserved` must be in upper case, as only `name` is raised. Both must end together: "CO" and
// "CONX" both differ from "CON".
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

bool is_drive_letter(wchar_t character)
{
    return (character >= L'A' && character <= L'Z') || (character >= L'a' && character <= L'z');
}

// "C:\" and what follows.
bool is_drive_path(wchar_t const* path)
{
    return is_drive_letter(path[0]) && path[1] == L':' && path[2] == L'\\';
}

// "server\share\" and what follows, for a share that holds files.
bool is_share_path(wchar_t const* path)
{
    wchar_t const* const share = std::wcschr(path, L'\\');
    if (share == nullptr || share == path) {
        return false;
    }
    // "\\.\" and "\\?\" are the device and extended forms, not servers.
    if (share - path == 1 && (path[0] == L'.' || path[0] == L'?')) {
        return false;
    }
    size_t const length = std::wcscspn(share + 1, L"\\");
    if (length == 0) {
        return false;
    }
    static char const* const NAMED_PIPE_SHARES[] = {"PIPE", "MAILSLOT", "IPC$"};
    for (char const* named_pipes : NAMED_PIPE_SHARES) {
        if (same_ascii_name(share + 1, length, named_pipes)) {
            return false;
        }
    }
    return true;
}

// "Volume{GUID}\" and what follows: a volume by its name, and a path on it.
bool is_volume_path(wchar_t const* path)
{
    if (!starts_with(path, VOLUME_PREFIX)) {
        return false;
    }
    wchar_t const* const end = std::wcschr(path, L'}');
    // Without the backslash the path would name the volume itself as a device, not a file on it.
    return end != nullptr && end[1] == L'\\';
}

// Only paths that name files on a drive, a volume or a share: every other
// form reaches some other namespace of the system.
bool is_file_namespace(wchar_t const* full)
{
    if (starts_with(full, EXTENDED_UNC_PREFIX)) {
        return is_share_path(full + EXTENDED_UNC_PREFIX_LENGTH);
    }
    if (starts_with(full, EXTENDED_PREFIX)) {
        return is_drive_path(full + EXTENDED_PREFIX_LENGTH) || is_volume_path(full + EXTENDED_PREFIX_LENGTH);
    }
    if (full[0] == L'\\' && full[1] == L'\\') {
        return is_share_path(full + 2);
    }
    return is_drive_path(full);
}

// Where the elements of `full` start, past its drive, volume or share.
wchar_t const* after_root(wchar_t const* full)
{
    wchar_t const* rest = full;
    if (starts_with(rest, EXTENDED_UNC_PREFIX)) {
        rest += EXTENDED_UNC_PREFIX_LENGTH;
    } else if (starts_with(rest, EXTENDED_PREFIX)) {
        rest += EXTENDED_PREFIX_LENGTH;
        if (starts_with(rest, VOLUME_PREFIX)) {
            return std::wcschr(rest, L'}') + 1;
        }
    } else if (rest[0] == L'\\' && rest[1] == L'\\') {
        rest += 2;
    }
    // The drive's own colon is passed over, so that a colon names_no_file finds later marks a
    // stream. A share path keeps its server and share names in the result.
    if (rest[0] != L'\0' && rest[1] == L':') {
        rest += 2;
    }
    return rest;
}

} // namespace

bool is_reserved_device_name(wchar_t const* name, size_t length)
{
    // The device is the part before any extension, trailing spaces aside.
    size_t stem = 0;
    while (stem < length && name[stem] != L'.') {
        ++stem;
    }
    // "nul .txt" has the stem "nul ", which shrinks to "nul" and is then found below.
    while (stem > 0 && name[stem - 1] == L' ') {
        --stem;
    }
    static char const* const RESERVED[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (char const* reserved : RESERVED) {
        if (same_ascii_name(name, stem, reserved)) {
            return true;
        }
    }
    if (stem == 4 && (same_ascii_name(name, 3, "COM") || same_ascii_name(name, 3, "LPT"))) {
        wchar_t const digit = name[3];
        // ¹ ² ³, which Windows takes for the digits 1 to 3 in these names.
        return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
    }
    return false;
}

bool make_full_path(char const* path, UINT code_page, DWORD sibling_room, WidePath& full)
{
    WidePath wide;
    if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, path, -1, wide.text, LONGEST_PATH) == 0) {
        return failed(ERROR_INVALID_NAME);
    }
    // Room for the prefix in front, should the path need it.
    wchar_t* const target = full.text + EXTENDED_UNC_PREFIX_LENGTH;
    DWORD const capacity = LONGEST_PATH - EXTENDED_UNC_PREFIX_LENGTH;
    DWORD const length = GetFullPathNameW(wide.text, capacity, target, nullptr);
    // On success the length leaves out the zero; when the buffer is too small it is the size
    // needed, so `capacity` or more means failure.
    if (length == 0 || length >= capacity || !is_file_namespace(target)) {
        return failed(ERROR_INVALID_NAME);
    }
    bool const extended = starts_with(target, EXTENDED_PREFIX);
    // With 56 characters of sibling room, a path of 203 still fits (259) and one of 204 does not
    // (260 is MAX_PATH).
    bool const fits = length + sibling_room < MAX_PATH;
    if (extended || fits) {
        std::wmemmove(full.text, target, length + 1);
        return true;
    }
    // \\server\share\... becomes \\?\UNC\server\share\..., C:\... becomes \\?\C:\...
    std::wmemmove(full.text, target, length + 1);
    return make_extended_path(full);
}

bool make_extended_path(WidePath& full)
{
    if (starts_with(full.text, EXTENDED_PREFIX)) {
        return true;
    }
    size_t const length = std::wcslen(full.text);
    // The longer prefix sets the bound for both forms, though a drive path grows by only 4.
    if (length + EXTENDED_UNC_PREFIX_LENGTH >= LONGEST_PATH) {
        return failed(ERROR_INVALID_NAME);
    }
    if (full.text[0] == L'\\' && full.text[1] == L'\\') {
        // The prefix takes the place of the two leading backslashes. For \\s\d, 5 long, the 4
        // units from s through the zero move to position 8, giving \\?\UNC\s\d. The move must come
        // first, or the prefix would overwrite the text.
        std::wmemmove(full.text + EXTENDED_UNC_PREFIX_LENGTH, full.text + 2, length - 1);
        std::wmemcpy(full.text, EXTENDED_UNC_PREFIX, EXTENDED_UNC_PREFIX_LENGTH);
    } else {
        std::wmemmove(full.text + EXTENDED_PREFIX_LENGTH, full.text, length + 1);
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
    // An empty name means the path ends in a separator and so names a folder.
    return name[0] == L'\0' || is_reserved_device_name(name, std::wcslen(name));
}

void folder_of(WidePath const& full, WidePath& folder)
{
    // The two must be different objects, as wmemcpy does not allow overlap.
    std::wmemcpy(folder.text, full.text, LONGEST_PATH);
    wchar_t* const separator = std::wcsrchr(folder.text, L'\\');
    if (separator != nullptr) {
        separator[1] = L'\0';
    }
}
