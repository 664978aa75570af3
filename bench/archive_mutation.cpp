/*
 * Turns one 64-bit seed into one fuzz input: a generator started from it picks a valid archive,
 * and a chain of weighted random edits is applied to a copy of its bytes. All choices draw from
 * that one generator in a fixed order, so a draw added, dropped or moved gives old seeds new
 * bytes. The editor works straight on the input's bytes and its list of steps. Header repair comes
 * after the last edit and compression after that, since each needs the finished bytes of the stage
 * before.
 */
#include "archive_mutation.h"

#include <cstdio>

#include <zlib.h>

#include "fuzz_plan.h"

namespace {

// Past this an input is cut: the edits that add bytes could otherwise grow
// an input without end, and parsers meet their faults in the first bytes.
size_t constexpr MOST_INPUT_BYTES = size_t(1) << 20;

enum class Edit { BYTE, BIT, VALUE, NUMBER_TEXT, TRUNCATE, DUPLICATE, DELETE, INSERT, SPLICE };

struct EditWeight {
    Edit edit;
    uint32_t weight;
};

// The weights are relative: pick_edit() adds them up itself, and with a sum of 96, VALUE's 20
// comes to about 21 in 100 edits.
EditWeight const EDITS[] = {{Edit::BYTE, 15},     {Edit::BIT, 15},       {Edit::VALUE, 20},
                            {Edit::NUMBER_TEXT, 10}, {Edit::TRUNCATE, 8}, {Edit::DUPLICATE, 8},
                            {Edit::DELETE, 8},    {Edit::INSERT, 4},     {Edit::SPLICE, 8}};

// Values that sizes, counts and offsets in headers go wrong with.
uint64_t const INTERESTING[] = {0,          1,          2,          0x7F,        0x80,
                                0xFF,       0x100,      0x7FFF,     0x8000,      0xFFFF,
                                0x10000,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,  0x100000000ull,
                                0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull};

// Holds references to the seed set, the generator and the input's bytes and steps, so all of them
// must outlive it. Edits such as flip_byte() and truncate() count on at least one byte of data,
// which apply() ensures.
class Editor {
public:
    Editor(SeedSet const& seeds, size_t seed_index, FuzzGenerator& random, FuzzInput& input)
        : seeds(seeds), seed_index(seed_index), random(random), data(input.bytes), steps(input.steps)
    {
    }

    void apply(Edit edit)
    {
        // An earlier cut or deletion can leave nothing to flip or measure, so the edit becomes an
        // insertion. Splicing copes with empty data by starting at offset 0.
        if (data.empty() && edit != Edit::SPLICE && edit != Edit::INSERT) {
            edit = Edit::INSERT;
        }
        switch (edit) {
        case Edit::BYTE: flip_byte(); break;
        case Edit::BIT: flip_bit(); break;
        case Edit::VALUE: write_value(); break;
        case Edit::NUMBER_TEXT: edit_number_text(); break;
        case Edit::TRUNCATE: truncate(); break;
        case Edit::DUPLICATE: duplicate(); break;
        case Edit::DELETE: erase(); break;
        case Edit::INSERT: insert(); break;
        case Edit::SPLICE: splice(); break;
        }
        // Checked after each edit, so a chain of duplications cannot pile up. The steps do not
        // mention this cut.
        if (data.size() > MOST_INPUT_BYTES) {
            data.resize(MOST_INPUT_BYTES);
        }
    }

private:
    // A bound of zero gives 0 without a draw. Bounds are narrowed to 32 bits, so sizes must stay
    // below 4 GiB.
    uint32_t below(size_t bound) { return bound == 0 ? 0 : random.below(static_cast<uint32_t>(bound)); }

    void note(char const* format, unsigned long long first, unsigned long long second = 0,
              unsigned long long third = 0)
    {
        char text[96];
        (void)std::snprintf(text, sizeof text, format, first, second, third);
        if (!steps.empty()) {
            steps += ' ';
        }
        steps += text;
    }

    // Anywhere, in the first KiB where headers mostly are, or at the start of
    // a run of bytes other than zero: fields rather than padding.
    size_t pick_offset(std::string const& bytes)
    {
        size_t const size = bytes.size();
        if (size == 0) {
            return 0;
        }
        switch (below(3)) {
        case 0: return below(size);
        case 1: return below(size < 1024 ? size : 1024);
        default: {
            size_t at = below(size);
            // Passes over zero bytes and wraps at the end. The step count ends the walk on data
            // that is all zeros, where it is back at its first offset.
            for (size_t step = 0; step < size && bytes[at] == '\0'; ++step) {
                at = (at + 1) % size;
            }
            return at;
        }
        }
    }

    size_t pick_length(size_t room)
    {
        if (room == 0) {
            return 0;
        }
        size_t length = 0;
        switch (below(3)) {
        case 0: length = 1 + below(16); break;
        case 1: length = 512; break; // tar's block, cpio's and many a sector's multiple
        default: length = 1 + below(room < 4096 ? room : 4096); break;
        }
        // A length never passes the room left: with 100 bytes there, a drawn 512 becomes 100.
        return length < room ? length : room;
    }

    void flip_byte()
    {
        size_t const at = pick_offset(data);
        data[at] = static_cast<char>(data[at] ^ (1 + below(255)));
        note("byte@%llu", at);
    }

    void flip_bit()
    {
        size_t const at = pick_offset(data);
        uint32_t const bit = below(8);
        data[at] = static_cast<char>(data[at] ^ (1 << bit));
        note("bit@%llu.%llu", at, bit);
    }

    // A field's width and byte order, and a value that is extreme, one or two
    // off the old one, or an offset or length measured on the input itself.
    void write_value()
    {
        static size_t const WIDTHS[] = {1, 2, 4, 8};
        size_t width = WIDTHS[below(4)];
        // With 3 bytes of data a width of 8 shrinks to 4 and then to 2. Data that is not empty
        // stops this at width 1.
        while (width > data.size()) {
            width >>= 1;
        }
        size_t at = pick_offset(data);
        // A field that would run past the end is moved back to fit: with 10 bytes, width 4 and
        // offset 8, it starts at 6.
        if (at + width > data.size()) {
            at = data.size() - width;
        }
        bool const big_endian = below(4) == 0;
        uint64_t old_value = 0;
        for (size_t index = 0; index < width; ++index) {
            size_t const place = big_endian ? index : width - 1 - index;
            old_value = (old_value << 8) | static_cast<uint8_t>(data[at + place]);
        }
        uint64_t value = 0;
        switch (below(5)) {
        case 0:
        case 1: value = INTERESTING[below(sizeof INTERESTING / sizeof INTERESTING[0])]; break;
        case 2: {
            static int64_t const STEPS[] = {1, -1, 2, -2, 16, -16};
            // Negative steps wrap modulo 2^64. As only the low bytes are stored, that comes out
            // right for each width: a one-byte 0 less 1 is written as 0xFF.
            value = old_value + static_cast<uint64_t>(STEPS[below(6)]);
            break;
        }
        case 3: value = old_value + 1 + below(4096); break;
        default: {
            // In 64 bits on either architecture, so that one seed gives one input.
            uint64_t const size = data.size();
            uint64_t const offset = at;
            uint64_t const measures[] = {size, size - 1, size + 1, offset, offset - 1, size - offset, size - offset + 1};
            value = measures[below(7)];
            break;
        }
        }
        for (size_t index = 0; index < width; ++index) {
            size_t const place = big_endian ? width - 1 - index : index;
            data[at + place] = static_cast<char>(value >> (8 * index));
        }
        // The mask makes the noted value the stored one: all ones in a two-byte field is noted as
        // ffff. Width 8 goes without it, as shifting a 64-bit value by 64 is undefined.
        uint64_t const written = width == 8 ? value : value & ((uint64_t(1) << (8 * width)) - 1);
        note(big_endian && width > 1 ? "value%llube@%llu=%llx" : "value%llu@%llu=%llx", width, at, written);
    }

    static int digit_value(char character)
    {
        if (character >= '0' && character <= '9') {
            return character - '0';
        }
        if (character >= 'a' && character <= 'f') {
            return character - 'a' + 10;
        }
        if (character >= 'A' && character <= 'F') {
            return character - 'A' + 10;
        }
        return -1;
    }

    // Numbers written as text (tar and cpio in octal, newc in hex, ar in
    // decimal): one more or less in the same width, the largest digits, zeros,
    // or a terminator inside.
    void edit_number_text()
    {
        size_t start = pick_offset(data);
        // The search for a digit covers at most 64 bytes. Without one the edit falls back to
        // flip_byte(), which draws its own offset and is noted as a byte edit.
        size_t const limit = start + 64 < data.size() ? start + 64 : data.size();
        while (start < limit && digit_value(data[start]) < 0) {
            ++start;
        }
        if (start == limit) {
            flip_byte();
            return;
        }
        size_t end = start;
        int base = 8;
        // Sixteen digits fit 64 bits even in hex. The base follows the largest digit and never
        // falls back: 0644 stays octal, 0981 becomes decimal and 00a4 hex.
        while (end < data.size() && end - start < 16 && digit_value(data[end]) >= 0) {
            int const value = digit_value(data[end]);
            base = value >= 10 ? 16 : (value >= 8 && base == 8 ? 10 : base);
            ++end;
        }
        size_t const width = end - start;
        char const* const DIGITS = "0123456789abcdef";
        uint32_t const choice = below(5);
        if (choice <= 1) {
            uint64_t value = 0;
            for (size_t index = start; index < end; ++index) {
                value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit_value(data[index]));
            }
            value += choice == 0 ? 1 : static_cast<uint64_t>(-1);
            // Digits go back from the right in the same width, so a carry out of the top is lost:
            // octal 777 plus 1 becomes 000, and octal 000 less 1 wraps to 777.
            for (size_t index = end; index > start; --index) {
                data[index - 1] = DIGITS[value % static_cast<uint64_t>(base)];
                value /= static_cast<uint64_t>(base);
            }
        } else if (choice == 2) {
            data.replace(start, width, width, DIGITS[base - 1]);
        } else if (choice == 3) {
            data.replace(start, width, width, '0');
        } else {
            static char const TERMINATORS[] = {'\0', ' ', '-', '+'};
            data[start + below(width)] = TERMINATORS[below(4)];
        }
        note("text@%llu+%llu:%llu", start, width, choice);
    }

    void truncate()
    {
        size_t const size = data.size();
        // Half the cuts fall anywhere, the others take 1 to 64 bytes off the end. Either way at
        // least one byte goes, and the data can become empty.
        size_t const cut = below(2) == 0 ? below(size) : size - 1 - below(size < 64 ? size : 64);
        data.resize(cut);
        note("cut@%llu", cut);
    }

    void duplicate()
    {
        size_t const from = pick_offset(data);
        size_t const length = pick_length(data.size() - from);
        std::string const block = data.substr(from, length);
        size_t const to = below(2) == 0 ? from + length : pick_offset(data);
        data.insert(to, block);
        note("dup%llu@%llu>%llu", length, from, to);
    }

    void erase()
    {
        size_t const from = pick_offset(data);
        size_t const length = pick_length(data.size() - from);
        data.erase(from, length);
        note("del%llu@%llu", length, from);
    }

    void insert()
    {
        size_t const at = data.empty() ? 0 : pick_offset(data);
        size_t const length = 1 + below(16);
        std::string bytes(length, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random.next());
        }
        data.insert(at, bytes);
        note("ins%llu@%llu", length, at);
    }

    // With a seed of the same group mostly, where the structures match.
    void splice()
    {
        std::vector<size_t> const& group = seeds.members[group_of(seed_index)];
        size_t const other_index = below(10) < 7 ? group[below(group.size())] : below(seeds.seeds.size());
        std::string const& other = seeds.seeds[other_index].bytes;
        size_t const at = data.empty() ? 0 : pick_offset(data);
        size_t const from = pick_offset(other);
        if (below(2) == 0) {
            data.resize(at);
            data.append(other, from, std::string::npos);
            note("splice@%llu:%llu+%llu", at, other_index, from);
        } else {
            size_t const length = pick_length(other.size() - from);
            // Where fewer than length bytes remain from this offset, replace() takes what is there
            // and the data grows: 10 bytes, offset 8 and length 4 give 12.
            data.replace(at, length, other, from, length);
            note("over@%llu:%llu+%llu", at, other_index, from);
        }
    }

    size_t group_of(size_t index) const
    {
        for (size_t group = 0; group < seeds.groups.size(); ++group) {
            if (seeds.groups[group] == seeds.seeds[index].group) {
                return group;
            }
        }
        return 0;
    }

    SeedSet const& seeds;
    size_t seed_index;
    FuzzGenerator& random;
    std::string& data;
    std::string& steps;
};

Edit pick_edit(FuzzGenerator& random)
{
    uint32_t total = 0;
    for (EditWeight const& entry : EDITS) {
        total += entry.weight;
    }
    // Each weight is taken off the roll until the rest falls inside an entry: 52 loses 15, 15 and
    // 20, and the 2 left is below NUMBER_TEXT's 10.
    uint32_t roll = random.below(total);
    for (EditWeight const& entry : EDITS) {
        if (roll < entry.weight) {
            return entry.edit;
        }
        roll -= entry.weight;
    }
    return Edit::BYTE;
}

// Draws a group by weight and then a member evenly, so a group with many variants is not drawn
// more often for it. The first member's weight stands for the group: with weights 3 and 1, a roll
// of 3 leaves 0 and picks the second. The total weight must be the sum of these group weights, and
// no group before the chosen one may be empty.
size_t pick_seed(SeedSet const& seeds, FuzzGenerator& random)
{
    uint32_t roll = random.below(seeds.total_weight);
    for (size_t group = 0; group < seeds.groups.size(); ++group) {
        std::vector<size_t> const& members = seeds.members[group];
        uint32_t const weight = seeds.seeds[members.front()].weight;
        if (roll < weight) {
            return members[random.below(static_cast<uint32_t>(members.size()))];
        }
        roll -= weight;
    }
    return 0;
}

} // namespace

uint64_t input_seed_of(uint64_t run_seed, uint64_t index)
{
    // The arithmetic wraps modulo 2^64. Neighbouring indexes give neighbouring generator seeds,
    // while runs whose seeds differ by one start about 1.1e12 apart, so shorter runs do not share
    // them.
    FuzzGenerator generator(run_seed * 0x100000001B3ull + index);
    // This draw has a statement of its own because the order of two draws within one expression
    // would be up to the compiler.
    uint64_t const high = generator.next();
    return (high << 32) | generator.next();
}

FuzzInput make_fuzz_input(SeedSet const& seeds, uint64_t input_seed)
{
    FuzzGenerator random(input_seed);
    FuzzInput input;
    input.seed_index = pick_seed(seeds, random);
    ArchiveSeed const& seed = seeds.seeds[input.seed_index];
    input.folder = random.below(10) < 7;
    input.bytes = seed.bytes;
    // A few go through as they are, so that the paths to a true answer keep
    // being walked.
    uint32_t const roll = random.below(100);
    // Of 100 rolls, 3 give no edit, 52 give one, 25 give two and 20 give three to six.
    uint32_t const edits = roll < 3 ? 0 : roll < 55 ? 1 : roll < 80 ? 2 : 3 + random.below(4);
    Editor editor(seeds, input.seed_index, random, input);
    for (uint32_t count = 0; count < edits; ++count) {
        editor.apply(pick_edit(random));
    }
    // The draw is made only for seeds that have a kind of repair. Repairing before the last edit
    // could be undone by it, and after compression the headers would be out of reach.
    if (seed.repair != HeaderRepair::NONE && random.below(10) < 8) {
        repair_headers(seed.repair, input.bytes);
        input.steps += input.steps.empty() ? "repair" : " repair";
    }
    if (seed.wrap_in_gzip) {
        input.bytes = gzip_of(input.bytes);
    }
    if (input.steps.empty()) {
        input.steps = "as it is";
    }
    return input;
}

// Gives an empty string when zlib fails. Success is never empty, as a gzip header and trailer are
// written even for empty data.
std::string gzip_of(std::string const& data)
{
    std::string output;
    z_stream stream = {};
    // 16 + 15: a gzip wrapper around a full window.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return output;
    }
    // A single call with Z_FINISH needs room for the whole result, so the buffer starts at zlib's
    // upper bound and is then cut to what was written.
    output.resize(deflateBound(&stream, static_cast<uLong>(data.size())) + 64);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&output[0]);
    stream.avail_out = static_cast<uInt>(output.size());
    int const status = deflate(&stream, Z_FINISH);
    output.resize(status == Z_STREAM_END ? stream.total_out : 0);
    (void)deflateEnd(&stream);
    return output;
}

uint64_t digest_of(std::string const& data, uint64_t basis)
{
    uint64_t hash = basis;
    for (char const byte : data) {
        // Without the cast, bytes from 0x80 up would be sign-extended where char is signed and
        // change the digest. Empty data returns the basis, and passing one piece's digest as the
        // basis for the next equals digesting both joined.
        hash = (hash ^ static_cast<uint8_t>(byte)) * 0x100000001B3ull;
    }
    return hash;
}
