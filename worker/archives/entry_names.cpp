#include "archives/entry_names.h"

#include <cwchar>

#include "source/paths.h"

namespace {

bool is_separator(wchar_t character)
{
    return character == L'/' || character == L'\\';
}

// One element, as it will be written.
bool is_writable_element(std::wstring const& element)
{
    if (element.size() > LONGEST_NAME) {
        return false;
    }
    // The system drops a trailing dot or space, and the name would change.
    wchar_t const last = element[element.size() - 1];
    if (last == L'.' || last == L' ') {
        return false;
    }
    for (wchar_t character : element) {
        if (character < 0x20 || std::wcschr(L"<>:\"|?*", character) != nullptr) {
            return false;
        }
    }
    return !is_reserved_device_name(element.c_str(), element.size());
}

} // namespace

bool is_local_entry_name(std::wstring const& name, std::wstring& relative)
{
    relative.clear();
    // Rooted: at the top of a drive, a share or a device, not in the folder.
    if (name.empty() || is_separator(name[0])) {
        return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !is_separator(name[end])) {
            ++end;
        }
        std::wstring const element = name.substr(start, end - start);
        start = end + 1;
        if (element.empty() || element == L".") {
            continue;
        }
        // ".." climbs out; "C:" is a drive, which the ':' check refuses too.
        if (element == L".." || !is_writable_element(element)) {
            return false;
        }
        if (!relative.empty()) {
            relative += L'\\';
        }
        relative += element;
    }
    return true;
}
