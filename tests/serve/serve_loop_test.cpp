// The serve loop on its own, driven by a hand-made host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "serve.h"
#include "worker_host.h"

namespace {

wchar_t const WORKER[] = L"serve_test_worker.exe";

// Sends a request for `first` and answers with the reply's value, or -1 when
// no whole reply came back.
long long ask(WorkerHost& host, char const* first, DWORD command = EXTRACT_COMMAND)
{
    host.fill_block(first, "second");
    PipeMessage reply = {};
    if (!host.send_request(command) || !host.read_reply(reply)) {
        return -1;
    }
    EXPECT_EQ(reply.length, PIPE_RECORD_SIZE);
    return reply.record.value;
}

} // namespace

TEST(ServeLoop, AnswersRequestsHoweverTheirBytesArrive)
{
    WorkerHost host(WORKER);
    ASSERT_TRUE(host.started());
    struct Case {
        char const* first;
        std::vector<DWORD> pieces;
    };
    // The library writes 4 bytes, then 8; a pipe may also hand them over whole or bit by bit.
    std::vector<Case> const cases = {
        {"7", {4, 8}},
        {"0", {12}},
        {"4294967295", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"12", {3, 5, 4}},
    };
    for (Case const& c : cases) {
        host.fill_block(c.first, "");
        PipeMessage const request = {PIPE_RECORD_SIZE, {EXTRACT_COMMAND, 0}};
        auto const* bytes = reinterpret_cast<unsigned char const*>(&request);
        for (DWORD piece : c.pieces) {
            ASSERT_TRUE(host.write_bytes(bytes, piece));
            bytes += piece;
        }
        PipeMessage reply = {};
        ASSERT_TRUE(host.read_reply(reply)) << c.first;
        EXPECT_EQ(reply.length, PIPE_RECORD_SIZE);
        EXPECT_EQ(reply.record.value, std::stoul(c.first)) << c.first;
    }
}

TEST(ServeLoop, MalformedRequestIsAnsweredZeroAndServingGoesOn)
{
    WorkerHost host(WORKER);
    ASSERT_TRUE(host.started());
    for (DWORD command : {0u, 2u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ask(host, "7", command), 0) << "command " << command;
        EXPECT_EQ(ask(host, "7"), 7) << "after command " << command;
    }
    for (char* slot : {host.block()->first_string, host.block()->second_string}) {
        host.fill_block("7", "second");
        std::memset(slot, '9', STRING_SLOT_SIZE);
        PipeMessage reply = {};
        ASSERT_TRUE(host.send_request());
        ASSERT_TRUE(host.read_reply(reply));
        EXPECT_EQ(reply.record.value, 0u) << "a slot without a terminating zero";
        EXPECT_EQ(ask(host, "7"), 7);
    }
}

// A reason travels marked in the reply's command, and only with a value of
// 0: the first the work gives, from any of its threads; it is gone for the
// next request.
TEST(ServeLoop, TheWorksReasonTravelsInTheReply)
{
    struct Case {
        char const* first;
        DWORD value;
        DWORD command;
    };
    std::vector<Case> const cases = {
        {"7", 7, EXTRACT_COMMAND},
        {"0", 0, EXTRACT_COMMAND},
        {"fail:2", 0, REPLY_REASON_COMMAND(ERROR_FILE_NOT_FOUND)},
        {"0", 0, EXTRACT_COMMAND},
        {"fail:536928275", 0, REPLY_REASON_COMMAND(0x2000E013u)},
        {"fail:112:2", 0, REPLY_REASON_COMMAND(ERROR_DISK_FULL)},
        {"fail-then-succeed:2", 1, EXTRACT_COMMAND},
        {"fail-on-thread:5", 0, REPLY_REASON_COMMAND(ERROR_ACCESS_DENIED)},
    };
    for (wchar_t const* worker : {L"serve_test_worker.exe", L"serve_progress_worker.exe"}) {
        WorkerHost host(worker);
        ASSERT_TRUE(host.started());
        for (Case const& c : cases) {
            SCOPED_TRACE(c.first);
            host.fill_block(c.first, "second");
            PipeMessage reply = {};
            ASSERT_TRUE(host.send_request());
            ASSERT_TRUE(host.read_reply(reply));
            EXPECT_EQ(reply.record.value, c.value);
            EXPECT_EQ(reply.record.command, c.command);
        }
    }
}

TEST(ServeLoop, LengthOtherThanEightEndsTheLoop)
{
    for (DWORD length : {0u, 4u, 7u, 9u, 12u, 0xFFFFFFFFu}) {
        WorkerHost host(WORKER);
        ASSERT_TRUE(host.started());
        host.fill_block("7", "");
        PipeMessage const request = {length, {EXTRACT_COMMAND, 0}};
        ASSERT_TRUE(host.write_bytes(&request, sizeof request));
        EXPECT_EQ(host.wait_for_exit(GENEROUS_MILLISECONDS), DWORD(WORKER_EXIT_BAD_STREAM))
            << "length " << length;
        PipeMessage reply = {};
        EXPECT_FALSE(host.read_reply(reply)) << "no answer to length " << length;
    }
}

TEST(ServeLoop, StopEventSetBetweenRequestsEndsTheLoop)
{
    WorkerHost host(WORKER);
    ASSERT_TRUE(host.started());
    ASSERT_EQ(ask(host, "7"), 7);
    host.set_stop_event();
    // The request pipe stays open: only the event ends the loop.
    EXPECT_EQ(host.wait_for_exit(GENEROUS_MILLISECONDS), DWORD(WORKER_EXIT_STOPPED));
}

TEST(ServeLoop, StopEventSetBeforeTheFirstRequestEndsTheLoop)
{
    WorkerHost host(WORKER);
    ASSERT_TRUE(host.started());
    host.set_stop_event();
    EXPECT_EQ(host.wait_for_exit(GENEROUS_MILLISECONDS), DWORD(WORKER_EXIT_STOPPED));
}

TEST(ServeLoop, EndOfTheHostEndsTheLoop)
{
    WorkerHost host(WORKER);
    ASSERT_TRUE(host.started());
    ASSERT_EQ(ask(host, "7"), 7);
    host.end_host();
    EXPECT_EQ(host.wait_for_exit(GENEROUS_MILLISECONDS), DWORD(WORKER_EXIT_HOST_ENDED));
}

TEST(ServeLoop, BrokenRequestPipeEndsTheLoop)
{
    // Broken between messages, after a length, and in the middle of a record.
    for (DWORD sent : {0u, 4u, 7u}) {
        WorkerHost host(WORKER);
        ASSERT_TRUE(host.started());
        ASSERT_EQ(ask(host, "7"), 7);
        PipeMessage const request = {PIPE_RECORD_SIZE, {EXTRACT_COMMAND, 0}};
        ASSERT_TRUE(sent == 0 || host.write_bytes(&request, sent));
        host.close_request_pipe();
        EXPECT_EQ(host.wait_for_exit(GENEROUS_MILLISECONDS), DWORD(WORKER_EXIT_PIPE_BROKEN))
            << sent << " bytes sent";
    }
}

TEST(ServeLoop, ChildrenOfTheWorkerInheritNoneOfItsHandles)
{
    WorkerHost host(WORKER);
    ASSERT_TRUE(host.started());
    EXPECT_EQ(ask(host, "inheritable"), 100) << "100 plus the number of inheritable handles";
}

// The host writes the low 32 bits of each handle; a 64-bit worker must turn
// them back into the handle by sign extension, as the system hands handles
// between 32- and 64-bit processes.
TEST(WorkerCommandLine, EachValueIsTheSignExtensionOfItsDigits)
{
    char const* const argv[] = {"Brindlecot.exe", "000001A4", "FFFFFFFF", "800001A4", "7FFFFFFF", "00000000"};
    WorkerHandles handles = {};
    ASSERT_TRUE(parse_worker_command_line(6, argv, handles));
    EXPECT_EQ(handles.host_process, reinterpret_cast<HANDLE>(0x1A4));
    EXPECT_EQ(handles.stop_event, INVALID_HANDLE_VALUE);
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(handles.request_read), static_cast<LONG_PTR>(static_cast<LONG>(0x800001A4)));
    EXPECT_EQ(handles.reply_write, reinterpret_cast<HANDLE>(0x7FFFFFFF));
    EXPECT_EQ(handles.block_mapping, nullptr);

    char const* const lower_case[] = {"Brindlecot.exe", "000001a4", "FFFFFFFF", "800001A4", "7FFFFFFF", "00000000"};
    char const* const nine_digits[] = {"Brindlecot.exe", "0000001A4", "FFFFFFFF", "800001A4", "7FFFFFFF", "00000000"};
    EXPECT_FALSE(parse_worker_command_line(6, lower_case, handles));
    EXPECT_FALSE(parse_worker_command_line(6, nine_digits, handles));
}
