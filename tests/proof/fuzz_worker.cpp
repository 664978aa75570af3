// A worker whose every reply is made from the seed in the request's first
// string (see fuzz_plan.h). It also checks that the block holds exactly the
// request's strings and zeros: when it does not, it gives the opposite of the
// planned answer, well framed, so that the host sees the fault.
#include <cstdlib>
#include <cstring>

#include "fuzz_plan.h"
#include "worker_side.h"

namespace {

constexpr UINT EXIT_AS_PLANNED = 5;

bool block_is_exact(RequestBlock const& block, uint64_t seed, ReplyPlan const& plan)
{
    static char first[STRING_SLOT_SIZE];
    static char second[STRING_SLOT_SIZE];
    fill_request_strings(seed, plan, first, second);
    return std::memcmp(block.first_string, first, STRING_SLOT_SIZE) == 0
        && std::memcmp(block.second_string, second, STRING_SLOT_SIZE) == 0;
}

void scribble(RequestBlock& block, ReplyPlan const& plan)
{
    FuzzGenerator generator(plan.stream ^ 0x5C81BB1Eull);
    auto* bytes = reinterpret_cast<unsigned char*>(&block);
    for (uint32_t index = 0; index < REQUEST_BLOCK_SIZE; ++index) {
        bytes[index] = static_cast<unsigned char>(generator.next());
    }
}

bool write_pieces(HANDLE pipe, ReplyPlan const& plan, unsigned char const* bytes)
{
    uint32_t start = 0;
    for (uint32_t index = 0; index <= plan.cut_count; ++index) {
        uint32_t const end = index < plan.cut_count ? plan.cuts[index] : plan.written;
        if (index > 0 && plan.pause_between_pieces) {
            Sleep(index % 2);
        }
        if (end > start && !write_all(pipe, bytes + start, end - start)) {
            return false;
        }
        start = end;
    }
    return true;
}

} // namespace

int main()
{
    static WorkerHandles handles;
    if (!parse_worker_command_line(handles)) {
        return WORKER_BAD_COMMAND_LINE;
    }
    start_host_watch(handles);
    RequestBlock* const block = map_block(handles.block_mapping);
    if (block == nullptr) {
        return WORKER_NO_BLOCK;
    }
    static unsigned char bytes[4 + FUZZ_MAX_BODY];
    while (read_request(handles.request_read)) {
        uint64_t seed = 0;
        char* end = nullptr;
        if (std::strncmp(block->first_string, "fuzz ", 5) == 0) {
            seed = std::strtoull(block->first_string + 5, &end, 16);
        }
        ReplyPlan plan = make_plan(seed);
        if (end == nullptr || !block_is_exact(*block, seed, plan)) {
            ReplyPlan opposite;
            opposite.value = plan.answer() ? 0 : 1;
            opposite.written = 4 + PIPE_RECORD_SIZE;
            plan = opposite;
        } else if (plan.garbage_into_block) {
            scribble(*block, plan);
        }
        fill_reply_bytes(plan, bytes);
        if (!write_pieces(handles.reply_write, plan, bytes)) {
            break;
        }
        if (plan.form == ReplyForm::PARTIAL_THEN_EXIT || plan.form == ReplyForm::EXIT_AT_ONCE) {
            ExitProcess(EXIT_AS_PLANNED);
        }
    }
    return 0;
}
