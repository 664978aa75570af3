/*
 * Loads the fuzzer's seeds from a tab-separated table and the files it names, and sorts them into
 * groups. Each row is split, checked and turned into one seed with its bytes, then appended to the
 * flat list, while its group keeps only its index there. The first bad row or unreadable file
 * stops the load with a message, and the seeds read before it stay in the caller's set.
 */
#include <windows.h>

#include <sstream>

#include "archive_mutation.h"
#include "fuzz_files.h"

namespace {

bool parse_repair(std::string const& name, HeaderRepair& repair)
{
    struct Named {
        char const* name;
        HeaderRepair repair;
    };
    static Named const NAMES[] = {{"-", HeaderRepair::NONE},      {"tar", HeaderRepair::TAR},
                                  {"7z", HeaderRepair::SEVEN_ZIP}, {"rar4", HeaderRepair::RAR4},
                                  {"rar5", HeaderRepair::RAR5},   {"lha", HeaderRepair::LHA}};
    for (Named const& named : NAMES) {
        if (name == named.name) {
            repair = named.repair;
            return true;
        }
    }
    // The caller's value is left untouched here, so it may be used only after true.
    return false;
}

// From the first dot of the file's name: "notes.txt.gz" gives ".txt.gz", so
// that the worker derives names from an input as it would from the seed.
std::string suffix_of(std::string const& path)
{
    // Without a slash the search gives npos, and npos + 1 wraps to 0, the start of the name. In
    // "v1.2/notes" the search starts at 5, so the folder's dot gives no suffix.
    size_t const name = path.find_last_of('/') + 1;
    size_t const dot = path.find('.', name);
    return dot == std::string::npos ? std::string() : path.substr(dot);
}

} // namespace

bool load_seed_set(std::wstring const& folder, SeedSet& seeds, std::string& problem)
{
    std::string table;
    if (!read_whole_file(folder + L"seeds.tsv", table)) {
        problem = "no seeds.tsv (bench/make_fuzz_seeds.py makes it at build time)";
        return false;
    }
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '\t')) {
            fields.push_back(cell);
        }
        ArchiveSeed seed;
        // getline yields no cell after a final tab, so a row whose sixth cell is empty has five
        // fields and is refused.
        if (fields.size() != 6 || !parse_repair(fields[4], seed.repair)) {
            problem = "a malformed row in seeds.tsv: " + line;
            return false;
        }
        seed.group = fields[0];
        seed.variant = fields[1];
        seed.suffix = suffix_of(fields[2]);
        seed.weight = static_cast<uint32_t>(std::stoul(fields[3]));
        seed.wrap_in_gzip = fields[5] == "gzip";
        if (seed.wrap_in_gzip) {
            seed.suffix += ".gz";
        }
        std::wstring relative = widen(fields[2]);
        for (wchar_t& character : relative) {
            character = character == L'/' ? L'\\' : character;
        }
        if (!read_whole_file(folder + relative, seed.bytes)) {
            problem = "cannot read the seed " + fields[2];
            return false;
        }
        size_t group = 0;
        while (group < seeds.groups.size() && seeds.groups[group] != seed.group) {
            ++group;
        }
        // Only the first row of a group adds its weight: two rows of one group with weight 3 make
        // a total of 3, not 6.
        if (group == seeds.groups.size()) {
            seeds.groups.push_back(seed.group);
            seeds.members.emplace_back();
            seeds.total_weight += seed.weight;
        }
        // The index is taken before the push below, so it is the place this seed is about to get.
        seeds.members[group].push_back(seeds.seeds.size());
        seeds.seeds.push_back(seed);
    }
    if (seeds.seeds.empty() || seeds.total_weight == 0) {
        problem = "seeds.tsv lists no seed";
        return false;
    }
    return true;
}
