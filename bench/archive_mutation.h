// The archive fuzzer's inputs: small valid seeds (bench/make_fuzz_seeds.py)
// edited in the ways that hurt archive parsers, each input made from one
// 64-bit seed alone, so that a seed printed on one machine gives the same
// bytes on any other.
#ifndef EXEXTRA_BENCH_ARCHIVE_MUTATION_H
#define EXEXTRA_BENCH_ARCHIVE_MUTATION_H

#include <stdint.h>

#include <string>
#include <vector>

#include "header_repair.h"

struct ArchiveSeed {
    std::string group;   // what the summary counts by: "zip", "tar.gz", ...
    std::string variant; // which seed of the group: "deflate"
    std::string suffix;  // how an input's name ends: ".zip", ".txt.gz"
    std::string bytes;
    uint32_t weight;     // of the group beside the others
    HeaderRepair repair;
    bool wrap_in_gzip;   // edited as a tar, then compressed again
};

struct SeedSet {
    std::vector<ArchiveSeed> seeds;
    std::vector<std::string> groups;          // in the order of seeds.tsv
    std::vector<std::vector<size_t>> members; // each group's seeds
    uint32_t total_weight = 0;
};

// Reads seeds.tsv and the files it names, below `folder` (ending in a
// separator); false with `problem` set when one is missing or malformed.
bool load_seed_set(std::wstring const& folder, SeedSet& seeds, std::string& problem);

struct FuzzInput {
    size_t seed_index = 0;
    bool folder = false; // a folder destination, else a file
    std::string bytes;
    std::string steps;   // the edits, for the report
};

FuzzInput make_fuzz_input(SeedSet const& seeds, uint64_t input_seed);

// The seed of input `index` of the run `run_seed`.
uint64_t input_seed_of(uint64_t run_seed, uint64_t index);

// gzip through zlib at level 6: the same bytes wherever the build's zlib runs.
std::string gzip_of(std::string const& data);

// 64-bit FNV-1a, folded on from `basis`.
uint64_t digest_of(std::string const& data, uint64_t basis = 0xCBF29CE484222325ull);

#endif
