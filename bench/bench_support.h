// Timing, statistics, process samples and the bare link that the benchmark,
// the soak and the fuzzer share.
#ifndef EXEXTRA_BENCH_SUPPORT_H
#define EXEXTRA_BENCH_SUPPORT_H

#include <windows.h>

#include <string>
#include <vector>

double now_milliseconds();

struct Spread {
    double median;
    double low;  // 10th percentile
    double high; // 90th percentile
};
Spread spread_of(std::vector<double> values);

std::wstring own_folder();

// What a soak samples from its own process.
struct ProcessSample {
    long handles;
    SIZE_T private_bytes;
    long threads;
};
ProcessSample sample_process();

// The worker exchange written with nothing but the system calls that the
// protocol prescribes, for the benchmarks' baseline: the same two anonymous
// pipes, the same five inherited handles and command line, the request in two
// writes of 4 and 8 bytes, the reply read as 4 then 8 bytes.
class BareLink {
public:
    BareLink();
    ~BareLink();
    BareLink(BareLink const&) = delete;
    BareLink& operator=(BareLink const&) = delete;

    // Creates the pipes and the worker beside this program, `program` or the
    // library's; no pause.
    bool launch(wchar_t const* program = L"Brindlecot.exe");
    // One request and its reply; true when the exchange worked.
    bool exchange(DWORD& reply_value);
    // The liveness check that the library makes before each request.
    bool worker_running() const;
    // Kills the worker and waits for its end.
    void stop();

private:
    HANDLE host_process = nullptr;
    HANDLE stop_event = nullptr;
    HANDLE block_mapping = nullptr;
    HANDLE reply_read = INVALID_HANDLE_VALUE;
    HANDLE request_write = INVALID_HANDLE_VALUE;
    HANDLE worker_process = nullptr;
};

#endif
