// What the worker's fences cost and give: how soon a crash in the work
// reaches the host as false, how soon a worker ends after its host is
// killed in the middle of work, and extraction throughput through a running
// worker against inflating the same file in this process with the same zlib.
//
//   exextra_fences crashes [quick]      beside the test worker that goes wrong
//                                       on demand (as Brindlecot.exe) and busy_host.exe
//   exextra_throughput throughput [quick]   beside the reference worker
//
// The throughput run leaves text.gz and zeros.gz in its folder for
// bench/run's native gzip rows.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include <exextra.h>

#include "bench_support.h"
#include "handle.h"
#include "process_snapshot.h"

namespace {

// The defaults of a full run. The quick run in main fills the members by position, so adding or
// moving one means changing that list too.
struct Settings {
    int crashes = 9;
    int host_kills = 5;
    int text_extractions = 9;
    int zero_extractions = 5;
    size_t text_bytes = 100u * 1000 * 1000;
    int zero_members = 128; // of 8 MiB each: 1 GiB
};

// Must contain WORKER_CHUNK_SIZE: throughput_rows takes its baseline from that entry, and without
// it would divide by zero.
DWORD const CHUNK_SIZES[] = {64 * 1024, 256 * 1024, 1024 * 1024};
// The reference worker's chunk size.
DWORD const WORKER_CHUNK_SIZE = 256 * 1024;

// Three significant digits each, so 12.345 shows as 12.3.
std::string show(Spread const& spread, char const* unit)
{
    char text[96];
    (void)std::snprintf(text, sizeof text, "%.3g %s (%.3g-%.3g)", spread.median, unit, spread.low, spread.high);
    return text;
}

// The column widths match the heading that main prints. Flushing makes a row visible while the
// next, possibly long, measurement runs.
void row(char const* name, std::string const& measured, char const* goal, bool met)
{
    std::printf("%-58s %-30s %-10s %s\n", name, measured.c_str(), goal, met ? "yes" : "NO");
    (void)std::fflush(stdout);
}

// Compresses in a single call, so the input size must fit zlib's 32-bit uInt. Returns an empty
// string when zlib fails.
std::string gzip_of(std::string const& data, int level)
{
    z_stream stream = {};
    // Adding 16 to the 15 window bits asks zlib for a gzip header and trailer instead of its own.
    if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::string();
    }
    // The bound depends on the stream's settings, so it is asked for after deflateInit2. With that
    // much room, one deflate call with Z_FINISH can complete the stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    int const status = deflate(&stream, Z_FINISH);
    out.resize(status == Z_STREAM_END ? stream.total_out : 0);
    (void)deflateEnd(&stream);
    return out;
}

// Writes the data `copies` times in a row. Gzip members set end to end form a valid gzip file, so
// main can build a file that expands to 1 GiB from one compressed 8 MiB member.
bool write_file(std::string const& path, std::string const& data, int copies = 1)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool written = file != INVALID_HANDLE_VALUE;
    for (int copy = 0; written && copy < copies; ++copy) {
        DWORD done = 0;
        written = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &done, nullptr) && done == data.size();
    }
    close_handle(file, INVALID_HANDLE_VALUE);
    return written;
}

std::string text_of(size_t size)
{
    std::string text;
    text.reserve(size + 64);
    unsigned state = 7;
    for (unsigned line = 0; text.size() < size; ++line) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat in short cycles; the shift drops them.
        text += "line " + std::to_string(line) + ": value " + std::to_string(state >> 8) + " of the sample log\n";
    }
    text.resize(size);
    return text;
}

// The work the reference worker does for a gzip file, in this process.
bool inflate_in_process(char const* source, char const* destination, DWORD chunk)
{
    HANDLE input = CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    // CREATE_NEW fails on an existing file, so the caller has to delete the last output first.
    HANDLE output = CreateFileA(destination, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::vector<unsigned char> in(chunk);
    std::vector<unsigned char> out(chunk);
    z_stream stream = {};
    bool ok = input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE
              && inflateInit2(&stream, 15 + 16) == Z_OK;
    // True while the last thing decoded was the end of a gzip member. An empty source leaves it
    // false, and the function then returns false.
    bool ended = false;
    while (ok) {
        DWORD size = 0;
        ok = ReadFile(input, in.data(), chunk, &size, nullptr) != 0;
        // A successful read of 0 bytes is the end of the file and leaves ok true.
        if (!ok || size == 0) {
            break;
        }
        stream.next_in = in.data();
        stream.avail_in = size;
        while (ok && stream.avail_in > 0) {
            // The reset waits until more input follows a finished member. Done at once, it would
            // clear `ended` after the last member too, and a complete file would look cut short.
            if (ended) {
                ok = inflateReset(&stream) == Z_OK;
                ended = false;
            }
            stream.next_out = out.data();
            stream.avail_out = chunk;
            int const status = inflate(&stream, Z_NO_FLUSH);
            DWORD const produced = chunk - stream.avail_out;
            DWORD written = 0;
            // Z_BUF_ERROR means that inflate could make no progress with the buffers it had, which
            // more input or room cures. Other codes, such as damaged data, end the work.
            ok = (status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR)
                 && (produced == 0 || (WriteFile(output, out.data(), produced, &written, nullptr) && written == produced));
            ended = status == Z_STREAM_END;
        }
    }
    // A file that stops inside a member fails here. The flush puts the cost of reaching the disk
    // into the measured time.
    ok = ok && ended && FlushFileBuffers(output);
    (void)inflateEnd(&stream);
    close_handle(input, INVALID_HANDLE_VALUE);
    close_handle(output, INVALID_HANDLE_VALUE);
    return ok;
}

// Each round first sends a request that should succeed, so that a worker is already running and
// its launch stays out of the timed crash. Rounds where that fails, or where the crash request
// returns true, add no time.
void crash_rows(Settings const& settings)
{
    char const* const kinds[] = {"access-violation", "stack-overflow", "divide-by-zero", "throw", "abort"};
    ExExtra extractor;
    for (char const* kind : kinds) {
        std::vector<double> times;
        for (int index = 0; index < settings.crashes; ++index) {
            if (!extractor.extract_file("7", "")) {
                continue;
            }
            double const start = now_milliseconds();
            if (!extractor.extract_file(kind, "")) {
                times.push_back(now_milliseconds() - start);
            }
        }
        Spread const spread = spread_of(times);
        std::string const name = std::string("crash to the host's false: ") + kind;
        // Comparing the count with the rounds asked for keeps missing samples from passing: with
        // none at all the median would be 0 ms.
        row(name.c_str(), show(spread, "ms"), "<= 50 ms",
            static_cast<int>(times.size()) == settings.crashes && spread.median <= 50.0);
    }
    // For scale: the same request's worker killed from outside.
    std::vector<double> times;
    for (int index = 0; index < settings.crashes; ++index) {
        if (!extractor.extract_file("7", "")) {
            continue;
        }
        // Looked up afresh in each round, among this process's children, because the round before
        // killed its worker.
        HANDLE worker = OpenProcess(PROCESS_TERMINATE, FALSE, find_process(L"Brindlecot.exe", GetCurrentProcessId()));
        if (worker == nullptr) {
            // Nobody could end the request below.
            continue;
        }
        double killed_at = 0;
        // extract_file blocks this thread, so another one does the killing. The 100 ms let the
        // request get under way before the worker dies.
        std::thread killer([&] {
            Sleep(100);
            killed_at = now_milliseconds();
            (void)TerminateProcess(worker, 1);
        });
        bool const answer = extractor.extract_file("hang", "");
        // Read before the join, so that waiting for the thread is not counted. killed_at is used
        // after the join, when the other thread can no longer write it.
        double const answered = now_milliseconds();
        killer.join();
        if (!answer) {
            times.push_back(answered - killed_at);
        }
        close_handle(worker, nullptr);
    }
    // Has no goal, so the row is marked as met whatever the times are.
    row("for scale: worker killed from outside, to the host's false", show(spread_of(times), "ms"), "-", true);
    extractor.Terminate(2000);
}

// Starts a host that puts its worker into endless work, kills the host and times how long the
// worker lives on.
void host_kill_row(Settings const& settings)
{
    std::vector<double> times;
    for (int index = 0; index < settings.host_kills; ++index) {
        // The quotes keep a folder with spaces in one piece. CreateProcessW may write into its
        // command line, so it gets the string's own buffer and not a constant.
        std::wstring command_line = L"\"" + own_folder() + L"\\busy_host.exe\" hang out";
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION host = {};
        if (!CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &startup, &host)) {
            continue;
        }
        HANDLE worker = nullptr;
        // Looks for the worker about every 10 ms, and gives up if the host ends by itself. The
        // handle is opened while the host lives, and stays good for waiting after the worker is
        // gone.
        while (worker == nullptr && WaitForSingleObject(host.hProcess, 10) == WAIT_TIMEOUT) {
            if (DWORD const id = find_process(L"Brindlecot.exe", host.dwProcessId)) {
                worker = OpenProcess(SYNCHRONIZE, FALSE, id);
            }
        }
        // Past its start the worker is in its work, which never returns.
        Sleep(300);
        // The clock starts before the kill, so the time includes the end of the host itself.
        double const start = now_milliseconds();
        (void)TerminateProcess(host.hProcess, 9);
        // A worker that outlives its host by 30 seconds adds no time, which leaves the count short
        // and the goal unmet.
        if (worker != nullptr && WaitForSingleObject(worker, 30000) == WAIT_OBJECT_0) {
            times.push_back(now_milliseconds() - start);
        }
        close_handle(worker, nullptr);
        close_handle(host.hThread, nullptr);
        close_handle(host.hProcess, nullptr);
    }
    Spread const spread = spread_of(times);
    row("host killed during work to the worker's end", show(spread, "ms"), "<= 100 ms",
        static_cast<int>(times.size()) == settings.host_kills && spread.median <= 100.0);
}

// Times the worker and the in-process runs in turn within each round, so that a change in the
// machine's load falls on both sides alike. `megabytes` is the size of the unpacked data in units
// of 1,000,000 bytes.
void throughput_rows(int rounds, char const* name, std::string const& source, double megabytes)
{
    std::string const output = source + ".out";
    // A running worker, so that its launch is not counted.
    (void)DeleteFileA(output.c_str());
    ExExtra extractor;
    bool ok = extractor.extract_file(source.c_str(), output.c_str());
    std::vector<double> worker;
    // One list of times per entry of CHUNK_SIZES, under the same index.
    std::vector<std::vector<double>> in_process(sizeof CHUNK_SIZES / sizeof CHUNK_SIZES[0]);
    for (int round = 0; ok && round < rounds; ++round) {
        (void)DeleteFileA(output.c_str());
        double start = now_milliseconds();
        ok = extractor.extract_file(source.c_str(), output.c_str());
        worker.push_back(now_milliseconds() - start);
        for (size_t index = 0; ok && index < in_process.size(); ++index) {
            (void)DeleteFileA(output.c_str());
            start = now_milliseconds();
            ok = inflate_in_process(source.c_str(), output.c_str(), CHUNK_SIZES[index]);
            in_process[index].push_back(now_milliseconds() - start);
        }
    }
    (void)DeleteFileA(output.c_str());
    extractor.Terminate(2000);
    // One failed extraction ends the rounds and drops all the times, so no ratio is drawn from a
    // partial run.
    if (!ok) {
        row(name, "an extraction failed", "", false);
        return;
    }
    double baseline = 0;
    for (size_t index = 0; index < in_process.size(); ++index) {
        Spread const spread = spread_of(in_process[index]);
        char text[128];
        (void)std::snprintf(text, sizeof text, "  in one process, %lu KiB chunks", CHUNK_SIZES[index] / 1024);
        // The median is in milliseconds, hence the factor 1000: 100 MB in 400 ms is 250 MB/s.
        char measured[96];
        (void)std::snprintf(measured, sizeof measured, "%.0f ms (%.0f-%.0f), %.0f MB/s", spread.median, spread.low,
                            spread.high, megabytes * 1000 / spread.median);
        row(text, measured, "", true);
        if (CHUNK_SIZES[index] == WORKER_CHUNK_SIZE) {
            baseline = spread.median;
        }
    }
    // The goal allows the worker 5 percent over the in-process run with the same chunk size:
    // against 400 ms, 420 ms gives a ratio of 1.05 and still passes.
    Spread const spread = spread_of(worker);
    char measured[96];
    (void)std::snprintf(measured, sizeof measured, "%.0f ms (%.0f-%.0f), %.0f MB/s, ratio %.2f", spread.median,
                        spread.low, spread.high, megabytes * 1000 / spread.median, spread.median / baseline);
    std::string const title = std::string(name) + ", through a running worker";
    row(title.c_str(), measured, "<= 1.05", spread.median / baseline <= 1.05);
}

} // namespace

// Returns 2 for a wrong command line and 1 when the samples cannot be written. A missed goal shows
// as NO in its row and leaves the exit code at 0.
int main(int argc, char** argv)
{
    Settings settings;
    if (argc >= 3 && std::strcmp(argv[2], "quick") == 0) {
        // One round of everything, 2 MB of text and two 8 MiB members of zeros.
        settings = {1, 1, 1, 1, 2u * 1000 * 1000, 2};
    }
    bool const crashes = argc >= 2 && std::strcmp(argv[1], "crashes") == 0;
    if (!crashes && (argc < 2 || std::strcmp(argv[1], "throughput") != 0)) {
        std::printf("usage: %s crashes|throughput [quick]\n", argv[0]);
        return 2;
    }
    std::printf("\n%-58s %-30s %-10s %s\n", "measure", "median (p10-p90)", "goal", "met");
    if (crashes) {
        crash_rows(settings);
        host_kill_row(settings);
        return 0;
    }
    std::string const text = text_of(settings.text_bytes);
    if (!write_file("text.gz", gzip_of(text, 6))
        || !write_file("zeros.gz", gzip_of(std::string(8u * 1024 * 1024, '\0'), 6), settings.zero_members)) {
        std::printf("the sample files could not be written\n");
        return 1;
    }
    throughput_rows(settings.text_extractions, "text-like gzip", "text.gz", settings.text_bytes / 1e6);
    // Sizes are passed in decimal megabytes: 128 members of 8 MiB make 1,073,741,824 bytes, or
    // about 1073.7 MB.
    throughput_rows(settings.zero_extractions, "gzip of zeros", "zeros.gz",
                    settings.zero_members * 8.0 * 1024 * 1024 / 1e6);
    return 0;
}
