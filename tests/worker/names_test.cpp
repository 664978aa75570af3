// The reference worker's rules for the names it is given, on their own:
// each refusal beside a control row that differs only in the hostile part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/paths.h"

TEST(WorkerNames, ReservedDeviceNamesAreKnownInEveryForm)
{
    struct Case {
        wchar_t const* name;
        bool reserved;
    };
    std::vector<Case> const cases = {
        {L"CON", true}, {L"con", true}, {L"Con.txt", true}, {L"CON .txt", true}, {L"CON.tar.gz", true},
        {L"PRN", true}, {L"AUX", true}, {L"NUL", true}, {L"nul.", true},
        {L"COM0", true}, {L"COM1", true}, {L"com9.log", true}, {L"LPT1", true}, {L"lpt9", true},
        {L"COM\u00B9", true}, {L"COM\u00B2.txt", true}, {L"lpt\u00B3", true},
        {L"CONIN$", true}, {L"conout$.txt", true}, {L"CLOCK$", true},
        // Controls: the same letters, but not a device.
        {L"CONX", false}, {L"CONSOLE", false}, {L"NULL", false}, {L"a.CON", false}, {L"xCON", false},
        {L"COM", false}, {L"COM10", false}, {L"COM1x", false}, {L"LPT\u2074", false}, {L"COM\u00B9\u00B9", false},
        {L"CONIN", false}, {L"", false},
    };
    for (Case const& c : cases) {
        std::wstring const name = c.name;
        EXPECT_EQ(is_reserved_device_name(name.c_str(), name.size()), c.reserved)
            << ::testing::PrintToString(name);
    }
}

TEST(WorkerNames, OnlyPathsOnDrivesVolumesAndSharesAreTaken)
{
    struct Case {
        char const* path;
        bool taken;
    };
    std::vector<Case> const cases = {
        {"C:\\folder\\file.txt", true},
        {"\\\\?\\C:\\folder\\file.txt", true},
        {"\\\\server\\share\\file.txt", true},
        {"\\\\?\\UNC\\server\\share\\file.txt", true},
        {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\file.txt", true},
        // Other namespaces of the system, and raw volumes.
        {"\\\\.\\pipe\\name", false},
        {"\\\\?\\pipe\\name", false},
        {"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\name", false},
        {"\\\\.\\C:", false},
        {"\\\\?\\C:", false},
        {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}", false},
        {"\\\\.\\PhysicalDrive0", false},
        {"NUL", false},
        // A server's named pipes and mailslots, also on this machine.
        {"\\\\server\\pipe\\name", false},
        {"\\\\localhost\\PIPE\\name", false},
        {"\\\\?\\UNC\\server\\pipe\\name", false},
        {"\\\\server\\mailslot\\name", false},
        {"\\\\server\\IPC$\\name", false},
        {"\\\\server\\pipes\\name", true},
        {"\\\\?\\UNC\\server", false},
    };
    for (Case const& c : cases) {
        WidePath full;
        EXPECT_EQ(make_full_path(c.path, CP_ACP, 0, full), c.taken) << c.path;
    }
}

TEST(WorkerNames, StringsAreDecodedInTheGivenCodePage)
{
    char const utf8[] = "C:\\caf\xC3\xA9.txt";
    WidePath full;
    ASSERT_TRUE(make_full_path(utf8, CP_UTF8, 0, full));
    EXPECT_EQ(std::wstring(full.text), L"C:\\caf\u00E9.txt");
    // Not UTF-8 at all: refused rather than guessed.
    EXPECT_FALSE(make_full_path("C:\\caf\xE9.txt", CP_UTF8, 0, full));
    // In a single-byte code page the same bytes are two other characters.
    ASSERT_TRUE(make_full_path(utf8, 1252, 0, full));
    EXPECT_EQ(std::wstring(full.text), L"C:\\caf\u00C3\u00A9.txt");
}
