// A worker that answers at once, as the first string of each request tells it:
//   "ok" (or anything else)  reply success
//   "fail"                   reply failure
//   "exit"                   end without a reply
//   "report SLOT"            put its process id into slot SLOT of the named
//                            mapping given as second string, then reply success
//   "idle SLOT"              the same, and then read no more requests: only
//                            the end of its host or the stop event ends it
//   "hang SLOT"              report, then wait without a reply until it is
//                            killed, stopped or its host ends
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handle.h"
#include "worker_side.h"

namespace {

constexpr UINT EXIT_ON_REQUEST = 3;

void report_process_id(RequestBlock const& block, char const* slot_text)
{
    wchar_t name[STRING_SLOT_SIZE];
    int const length = MultiByteToWideChar(CP_UTF8, 0, block.second_string, -1, name, STRING_SLOT_SIZE);
    if (length == 0) {
        return;
    }
    unsigned long const slot = std::strtoul(slot_text, nullptr, 10);
    HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name);
    if (mapping == nullptr) {
        return;
    }
    auto* const slots = static_cast<LONG volatile*>(
        MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (slots != nullptr) {
        (void)InterlockedExchange(slots + slot, static_cast<LONG>(GetCurrentProcessId()));
        (void)UnmapViewOfFile(const_cast<LONG*>(slots));
    }
    close_handle(mapping, nullptr);
}

bool reply(HANDLE reply_write, DWORD value)
{
    PipeMessage const message = {PIPE_RECORD_SIZE, {EXTRACT_COMMAND, value}};
    return write_all(reply_write, &message, sizeof message);
}

} // namespace

int main()
{
    WorkerHandles handles;
    if (!parse_worker_command_line(handles)) {
        return WORKER_BAD_COMMAND_LINE;
    }
    start_host_watch(handles);
    RequestBlock* const block = map_block(handles.block_mapping);
    if (block == nullptr) {
        return WORKER_NO_BLOCK;
    }
    while (read_request(handles.request_read)) {
        char const* const first = block->first_string;
        DWORD value = 1;
        if (std::strcmp(first, "fail") == 0) {
            value = 0;
        } else if (std::strcmp(first, "exit") == 0) {
            ExitProcess(EXIT_ON_REQUEST);
        } else if (std::strncmp(first, "report ", 7) == 0) {
            report_process_id(*block, first + 7);
        } else if (std::strncmp(first, "idle ", 5) == 0) {
            report_process_id(*block, first + 5);
            (void)reply(handles.reply_write, value);
            Sleep(INFINITE);
        } else if (std::strncmp(first, "hang ", 5) == 0) {
            report_process_id(*block, first + 5);
            Sleep(INFINITE);
        }
        if (!reply(handles.reply_write, value)) {
            break;
        }
    }
    return 0;
}
