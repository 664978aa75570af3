// The reply that the fuzzing worker gives for one request, derived from the
// request's seed alone, so that the host knows in advance what it will get.
#ifndef EXEXTRA_PROOF_FUZZ_PLAN_H
#define EXEXTRA_PROOF_FUZZ_PLAN_H

#include <stdint.h>

#include <cstdio>
#include <cstring>

#include "exextra_wire.h"

class FuzzGenerator {
public:
    explicit FuzzGenerator(uint64_t seed) : state(seed) {}

    // splitmix64: every seed, 0 included, gives a full-quality stream.
    uint32_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
    }

    uint32_t below(uint32_t bound) { return next() % bound; }

private:
    uint64_t state;
};

enum class ReplyForm { WELL_FRAMED, WRONG_LENGTH, PARTIAL_THEN_EXIT, EXIT_AT_ONCE };

constexpr uint32_t FUZZ_MAX_PIECES = 4;
constexpr uint32_t FUZZ_MAX_BODY = 4096;

struct ReplyPlan {
    ReplyForm form = ReplyForm::WELL_FRAMED;
    uint32_t length = PIPE_RECORD_SIZE;
    uint32_t command = 0;
    uint32_t value = 0;
    // Bytes of the message written in all: 12 when well framed, fewer before
    // an exit, 4 plus some body after a wrong length.
    uint32_t written = 0;
    // Cut points inside the written bytes; each piece is one write.
    uint32_t cut_count = 0;
    uint32_t cuts[FUZZ_MAX_PIECES - 1] = {};
    bool pause_between_pieces = false;
    bool garbage_into_block = false;
    uint32_t second_length = 0;
    uint64_t stream = 0;

    // What the host must answer: true only for length 8 and a non-zero value.
    bool answer() const { return form == ReplyForm::WELL_FRAMED && value != 0; }

    bool ends_worker() const { return form != ReplyForm::WELL_FRAMED; }
};

inline uint32_t pick_wrong_length(FuzzGenerator& generator)
{
    switch (generator.below(4)) {
    case 0: return 0;
    case 1: return 1 + generator.below(7);
    case 2: return 9 + generator.below(4096 - 9 + 1);
    default: return 0xFFFFFFFFu;
    }
}

inline ReplyPlan make_plan(uint64_t seed)
{
    FuzzGenerator generator(seed);
    ReplyPlan plan;
    // Most replies are well framed: every other form costs a relaunch of 2 s.
    uint32_t const roll = generator.below(1000);
    plan.form = roll < 950 ? ReplyForm::WELL_FRAMED
        : roll < 970       ? ReplyForm::WRONG_LENGTH
        : roll < 985       ? ReplyForm::PARTIAL_THEN_EXIT
                           : ReplyForm::EXIT_AT_ONCE;
    plan.command = generator.next();
    plan.value = generator.below(2) == 0 ? 0 : generator.next() | (1u << generator.below(32));
    switch (plan.form) {
    case ReplyForm::WELL_FRAMED:
        plan.written = 4 + PIPE_RECORD_SIZE;
        break;
    case ReplyForm::WRONG_LENGTH:
        plan.length = pick_wrong_length(generator);
        plan.written = 4 + generator.below((plan.length < FUZZ_MAX_BODY ? plan.length : FUZZ_MAX_BODY) + 1);
        break;
    case ReplyForm::PARTIAL_THEN_EXIT:
        plan.written = generator.below(4 + PIPE_RECORD_SIZE);
        break;
    case ReplyForm::EXIT_AT_ONCE:
        plan.written = 0;
        break;
    }
    if (plan.written > 1) {
        plan.cut_count = generator.below(FUZZ_MAX_PIECES);
        for (uint32_t index = 0; index < plan.cut_count; ++index) {
            plan.cuts[index] = 1 + generator.below(plan.written - 1);
        }
        // Sorted and distinct, so that the pieces follow each other.
        for (uint32_t i = 0; i < plan.cut_count; ++i) {
            for (uint32_t j = i + 1; j < plan.cut_count; ++j) {
                if (plan.cuts[j] < plan.cuts[i]) {
                    uint32_t const swap = plan.cuts[i];
                    plan.cuts[i] = plan.cuts[j];
                    plan.cuts[j] = swap;
                }
            }
        }
        uint32_t distinct = 0;
        for (uint32_t i = 0; i < plan.cut_count; ++i) {
            if (distinct == 0 || plan.cuts[i] != plan.cuts[distinct - 1]) {
                plan.cuts[distinct++] = plan.cuts[i];
            }
        }
        plan.cut_count = distinct;
    }
    plan.pause_between_pieces = generator.below(4) == 0;
    plan.garbage_into_block = generator.below(6) == 0;
    plan.second_length = generator.below(STRING_SLOT_SIZE);
    plan.stream = (static_cast<uint64_t>(generator.next()) << 32) | generator.next();
    return plan;
}

// The request's strings: the seed in the first slot, and in the second a
// string of any length that fits, of any bytes but zero.
inline void fill_request_strings(uint64_t seed, ReplyPlan const& plan, char (&first)[STRING_SLOT_SIZE],
                                 char (&second)[STRING_SLOT_SIZE])
{
    std::memset(first, 0, sizeof first);
    std::memset(second, 0, sizeof second);
    std::snprintf(first, sizeof first, "fuzz %016llx", static_cast<unsigned long long>(seed));
    FuzzGenerator generator(plan.stream);
    for (uint32_t index = 0; index < plan.second_length; ++index) {
        second[index] = static_cast<char>(1 + generator.below(255));
    }
}

// The bytes that the worker writes, the wrong body and the garbage included.
inline void fill_reply_bytes(ReplyPlan const& plan, unsigned char* bytes)
{
    std::memcpy(bytes, &plan.length, 4);
    std::memcpy(bytes + 4, &plan.command, 4);
    std::memcpy(bytes + 8, &plan.value, 4);
    FuzzGenerator generator(plan.stream ^ 0xB0D1ull);
    for (uint32_t index = 4 + PIPE_RECORD_SIZE; index < plan.written; ++index) {
        bytes[index] = static_cast<unsigned char>(generator.next());
    }
}

inline char const* describe(ReplyForm form)
{
    switch (form) {
    case ReplyForm::WELL_FRAMED: return "well framed";
    case ReplyForm::WRONG_LENGTH: return "wrong length";
    case ReplyForm::PARTIAL_THEN_EXIT: return "partial, then exit";
    default: return "exit before anything";
    }
}

#endif
