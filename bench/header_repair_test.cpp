// The archive fuzzer's checksum repairs, against the libarchive the worker
// links: a seed with one letter of a name in a header changed is refused
// (or read with a complaint) until the repair, and read in full after it,
// under the new name.
#include <gtest/gtest.h>

#include <windows.h>

#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "header_repair.h"

namespace {

char const SEEDS[] = "..\\..\\bench\\fuzz-seeds\\";

struct Reading {
    std::vector<std::string> names;
    bool clean = true; // every header read with ARCHIVE_OK, up to the end
};

Reading read_names(std::string const& data)
{
    Reading reading;
    archive* const reader = archive_read_new();
    (void)archive_read_support_format_all(reader);
    (void)archive_read_support_filter_all(reader);
    if (archive_read_open_memory(reader, data.data(), data.size()) != ARCHIVE_OK) {
        reading.clean = false;
    }
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while (reading.clean && (status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
        char const* const name = archive_entry_pathname(entry);
        reading.names.push_back(name != nullptr ? name : "");
        reading.clean = archive_read_data_skip(reader) == ARCHIVE_OK;
    }
    reading.clean = reading.clean && status == ARCHIVE_EOF;
    (void)archive_read_free(reader);
    return reading;
}

bool contains(std::vector<std::string> const& names, std::string const& wanted)
{
    for (std::string const& name : names) {
        if (name.find(wanted) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string utf16(std::string const& ascii)
{
    std::string wide;
    for (char const character : ascii) {
        wide += character;
        wide += '\0';
    }
    return wide;
}

struct Row {
    char const* seed;
    HeaderRepair repair;
    char const* from; // a name, or the start of one, in a header
    char const* to;
    bool utf16;       // stored as UTF-16, as 7z stores names
};

Row const ROWS[] = {
    {"tar\\ustar.tar", HeaderRepair::TAR, "a.txt", "q.txt", false},
    {"tar\\sparse.tar", HeaderRepair::TAR, "holes.bin", "qoles.bin", false},
    {"7z\\lzma2.7z", HeaderRepair::SEVEN_ZIP, "a.txt", "q.txt", true},
    {"rar4\\rar.rar", HeaderRepair::RAR4, "test.txt", "qest.txt", false},
    {"rar5\\rar5_stored.rar", HeaderRepair::RAR5, "helloworld", "qelloworld", false},
    {"rar5\\rar5_multiple_files.rar", HeaderRepair::RAR5, "test2.bin", "qest2.bin", false},
    {"lha\\lha_header0.lzh", HeaderRepair::LHA, "file1", "qile1", false},
    {"lha\\lha_header1.lzh", HeaderRepair::LHA, "file1", "qile1", false},
    {"lha\\lha_header2.lzh", HeaderRepair::LHA, "file1", "qile1", false},
    {"lha\\lha_header3.lzh", HeaderRepair::LHA, "file1", "qile1", false},
};

void PrintTo(Row const& row, std::ostream* stream)
{
    *stream << row.seed;
}

class HeaderRepairTest : public ::testing::TestWithParam<Row> {};

TEST_P(HeaderRepairTest, AnEditedHeaderIsReadInFullOnceItsChecksumIsRepaired)
{
    Row const& row = GetParam();
    std::string seed;
    if (!read_whole_file(widen(std::string(SEEDS) + row.seed), seed)) {
        // The rar and lha seeds come from libarchive's test files, which a
        // libarchive from elsewhere lacks; the others are always made.
        ASSERT_TRUE(std::strncmp(row.seed, "rar", 3) == 0 || std::strncmp(row.seed, "lha", 3) == 0) << row.seed;
        GTEST_SKIP() << row.seed << " was not made: no libarchive test files";
    }
    Reading const original = read_names(seed);
    ASSERT_TRUE(original.clean) << row.seed;
    ASSERT_TRUE(contains(original.names, row.from)) << row.seed;

    std::string const from = row.utf16 ? utf16(row.from) : row.from;
    std::string const to = row.utf16 ? utf16(row.to) : row.to;
    std::string edited = seed;
    size_t const at = edited.find(from);
    ASSERT_NE(at, std::string::npos) << row.seed;
    edited.replace(at, from.size(), to);

    Reading const broken = read_names(edited);
    EXPECT_FALSE(broken.clean && contains(broken.names, row.to)) << row.seed << ": read without the repair";

    std::string repaired = edited;
    repair_headers(row.repair, repaired);
    Reading const fixed = read_names(repaired);
    EXPECT_TRUE(fixed.clean) << row.seed;
    EXPECT_TRUE(contains(fixed.names, row.to)) << row.seed;
    EXPECT_EQ(fixed.names.size(), original.names.size()) << row.seed;
    // Repairing what is whole changes nothing.
    std::string untouched = seed;
    repair_headers(row.repair, untouched);
    EXPECT_EQ(untouched, seed) << row.seed;
}

std::string name_of(::testing::TestParamInfo<Row> const& info)
{
    std::string name;
    for (char const* character = info.param.seed; *character != '\0'; ++character) {
        name += std::isalnum(static_cast<unsigned char>(*character)) ? *character : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Seeds, HeaderRepairTest, ::testing::ValuesIn(ROWS), name_of);

} // namespace
