// A worker whose replies a test scripts, and which reports what it sees.
//
// Started as "Brindlecot.exe HOST STOP REQUEST REPLY BLOCK". The environment
// it inherits from the host says what to do:
//   EXEXTRA_TEST_WORKER_REPORTS      folder for the reports (none: report nothing)
//   EXEXTRA_TEST_WORKER_SCRIPT       steps, one per request, separated by ';'
//   EXEXTRA_TEST_WORKER_IGNORE_STOP  "1": keep running when the stop event is set
// A step is a list of words separated by ',':
//   value=N    reply value (1 when not given)
//   command=N  reply command (1 when not given)
//   length=N   announce N body bytes and write that many
//   split      write the reply a byte at a time
//   exit       exit without replying
//   exit=N     exit with code N without replying
//   hang       never reply
// Requests beyond the script get the reply {1, 1}.
//
// Reports: run-N.txt (N counts the workers started with one folder) holds
// key=value lines on the worker's start; run-N-request-M.bin holds the 12
// bytes of request M as read from the pipe, then the 1560 bytes of the block.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "exextra_wire.h"

#include "scripted_worker_codes.h"

namespace {

struct Step {
    DWORD value = 1;
    DWORD command = EXTRACT_COMMAND;
    DWORD length = PIPE_RECORD_SIZE;
    bool split = false;
    bool exit = false;
    DWORD exit_code = EXITED_EXIT_CODE;
    bool hang = false;
};

struct Handles {
    HANDLE host_process = nullptr;
    HANDLE stop_event = nullptr;
    HANDLE request_read = nullptr;
    HANDLE reply_write = nullptr;
    HANDLE block_mapping = nullptr;
};

std::wstring environment(wchar_t const* name)
{
    wchar_t buffer[4096];
    DWORD const length = GetEnvironmentVariableW(name, buffer, 4096);
    if (length == 0 || length >= 4096) {
        return std::wstring();
    }
    return std::wstring(buffer, length);
}

std::vector<Step> parse_script(std::wstring const& text)
{
    std::vector<Step> steps;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find(L';', start);
        if (end == std::wstring::npos) {
            end = text.size();
        }
        std::wstring const step_text = text.substr(start, end - start);
        Step step;
        size_t word_start = 0;
        while (word_start < step_text.size()) {
            size_t word_end = step_text.find(L',', word_start);
            if (word_end == std::wstring::npos) {
                word_end = step_text.size();
            }
            std::wstring const word = step_text.substr(word_start, word_end - word_start);
            auto number = [&word]() {
                return static_cast<DWORD>(std::wcstoul(word.c_str() + word.find(L'=') + 1, nullptr, 10));
            };
            if (word.rfind(L"value=", 0) == 0) {
                step.value = number();
            } else if (word.rfind(L"command=", 0) == 0) {
                step.command = number();
            } else if (word.rfind(L"length=", 0) == 0) {
                step.length = number();
            } else if (word == L"split") {
                step.split = true;
            } else if (word == L"exit") {
                step.exit = true;
            } else if (word.rfind(L"exit=", 0) == 0) {
                step.exit = true;
                step.exit_code = number();
            } else if (word == L"hang") {
                step.hang = true;
            }
            word_start = word_end + 1;
        }
        steps.push_back(step);
        start = end + 1;
    }
    return steps;
}

// The five values after the program's name, as the host wrote them.
bool parse_handles(wchar_t const* command_line, Handles& handles)
{
    wchar_t const* cursor = std::wcschr(command_line, L' ');
    HANDLE* const targets[] = {&handles.host_process, &handles.stop_event, &handles.request_read,
                               &handles.reply_write, &handles.block_mapping};
    for (HANDLE* target : targets) {
        if (cursor == nullptr) {
            return false;
        }
        wchar_t* end = nullptr;
        unsigned long const value = std::wcstoul(cursor, &end, 16);
        if (end == cursor) {
            return false;
        }
        *target = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
        cursor = end;
    }
    return true;
}

void write_file(std::wstring const& path, void const* data, DWORD size, DWORD disposition)
{
    HANDLE const file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    (void)WriteFile(file, data, size, &written, nullptr);
    (void)CloseHandle(file);
}

// The first free run number in the folder; its report file is made at once so
// that a second worker cannot take it.
int claim_run(std::wstring const& folder)
{
    for (int run = 1; run < 10000; ++run) {
        std::wstring const path = folder + L"\\run-" + std::to_wstring(run) + L".txt";
        HANDLE const file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            (void)CloseHandle(file);
            return run;
        }
    }
    return 0;
}

std::string narrow(std::wstring const& text)
{
    std::string result;
    for (wchar_t character : text) {
        result += character < 128 ? static_cast<char>(character) : '?';
    }
    return result;
}

std::string line(char const* key, unsigned long value)
{
    return std::string(key) + "=" + std::to_string(value) + "\n";
}

// What the worker can find out about its handles before the first request.
std::string describe_start(wchar_t const* command_line, Handles const& handles)
{
    std::string report;
    report += line("pid", GetCurrentProcessId());
    report += "command_line=" + narrow(command_line) + "\n";

    HANDLE const all[] = {handles.host_process, handles.stop_event, handles.request_read,
                          handles.reply_write, handles.block_mapping};
    std::string valid;
    for (HANDLE handle : all) {
        DWORD flags = 0;
        valid += GetHandleInformation(handle, &flags) ? '1' : '0';
    }
    report += "handles_valid=" + valid + "\n";

    report += line("stop_clear", WaitForSingleObject(handles.stop_event, 0) == WAIT_TIMEOUT);
    report += line("host_wait", WaitForSingleObject(handles.host_process, 0));

    // Were it not wait-only, this would end the host with a code the test
    // knows. A null handle would mean this process to the system.
    SetLastError(0);
    BOOL const terminated = handles.host_process != nullptr
                            && TerminateProcess(handles.host_process, HOST_KILLED_EXIT_CODE);
    report += line("host_terminate_error", terminated ? 0 : GetLastError());

    unsigned char probe[2];
    SIZE_T read = 0;
    SetLastError(0);
    BOOL const read_memory = ReadProcessMemory(handles.host_process, GetModuleHandleW(nullptr),
                                               probe, sizeof probe, &read);
    report += line("host_read_memory_error", read_memory ? 0 : GetLastError());

    DWORD available = 0;
    report += line("request_read_peek",
                   PeekNamedPipe(handles.request_read, nullptr, 0, nullptr, &available, nullptr));
    DWORD written = 0;
    SetLastError(0);
    BOOL const wrote = WriteFile(handles.request_read, "x", 1, &written, nullptr);
    report += line("request_read_write_error", wrote ? 0 : GetLastError());
    SetLastError(0);
    BOOL const peeked = PeekNamedPipe(handles.reply_write, nullptr, 0, nullptr, &available, nullptr);
    report += line("reply_write_peek_error", peeked ? 0 : GetLastError());
    return report;
}

bool read_whole(HANDLE pipe, void* data, DWORD size)
{
    auto* bytes = static_cast<unsigned char*>(data);
    DWORD done = 0;
    while (done < size) {
        DWORD read = 0;
        if (!ReadFile(pipe, bytes + done, size - done, &read, nullptr)) {
            return false;
        }
        done += read;
    }
    return true;
}

void write_reply(HANDLE pipe, Step const& step)
{
    std::vector<unsigned char> message(4 + step.length, 0);
    PipeRecord const record = {step.command, step.value};
    std::memcpy(message.data(), &step.length, 4);
    std::memcpy(message.data() + 4, &record, step.length < sizeof record ? step.length : sizeof record);
    DWORD written = 0;
    if (!step.split) {
        (void)WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
        return;
    }
    for (unsigned char byte : message) {
        if (!WriteFile(pipe, &byte, 1, &written, nullptr)) {
            return;
        }
        // Gives the host time to read each byte on its own.
        Sleep(5);
    }
}

HANDLE watched[2];
DWORD watched_count = 0;

// Ends the worker as a well-behaved one would: on the stop event, or when the
// host has gone.
DWORD WINAPI watch(void*)
{
    DWORD const result = WaitForMultipleObjects(watched_count, watched, FALSE, INFINITE);
    if (result < WAIT_OBJECT_0 + watched_count) {
        ExitProcess(result == WAIT_OBJECT_0 ? HOST_ENDED_EXIT_CODE : STOPPED_EXIT_CODE);
    }
    return 0;
}

} // namespace

int main()
{
    wchar_t const* const command_line = GetCommandLineW();
    Handles handles;
    bool const parsed = parse_handles(command_line, handles);

    std::wstring const folder = environment(L"EXEXTRA_TEST_WORKER_REPORTS");
    std::vector<Step> const steps = parse_script(environment(L"EXEXTRA_TEST_WORKER_SCRIPT"));
    bool const ignore_stop = environment(L"EXEXTRA_TEST_WORKER_IGNORE_STOP") == L"1";

    int const run = folder.empty() ? 0 : claim_run(folder);
    std::wstring const prefix = folder + L"\\run-" + std::to_wstring(run);
    std::string const report = describe_start(command_line, handles);
    if (run != 0) {
        write_file(prefix + L".txt", report.data(), static_cast<DWORD>(report.size()), CREATE_ALWAYS);
    }
    if (!parsed) {
        return BAD_COMMAND_LINE_EXIT_CODE;
    }

    watched[watched_count++] = handles.host_process;
    if (!ignore_stop) {
        watched[watched_count++] = handles.stop_event;
    }
    HANDLE const watcher = CreateThread(nullptr, 0, watch, nullptr, 0, nullptr);
    if (watcher != nullptr) {
        (void)CloseHandle(watcher);
    }

    auto* const block = static_cast<unsigned char const*>(
        MapViewOfFile(handles.block_mapping, FILE_MAP_READ, 0, 0, REQUEST_BLOCK_SIZE));

    for (size_t index = 0;; ++index) {
        unsigned char saved[12 + REQUEST_BLOCK_SIZE] = {};
        if (!read_whole(handles.request_read, saved, 12)) {
            return BROKEN_PIPE_EXIT_CODE;
        }
        if (block != nullptr) {
            std::memcpy(saved + 12, block, REQUEST_BLOCK_SIZE);
        }
        if (run != 0) {
            write_file(prefix + L"-request-" + std::to_wstring(index + 1) + L".bin", saved,
                       sizeof saved, CREATE_ALWAYS);
        }
        Step const step = index < steps.size() ? steps[index] : Step();
        if (step.exit) {
            // Past the C runtime, so that codes such as 0xC0000005 come out whole.
            ExitProcess(step.exit_code);
        }
        if (step.hang) {
            Sleep(INFINITE);
        }
        write_reply(handles.reply_write, step);
    }
}
