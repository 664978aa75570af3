// Linked into the proof worker for the benchmarks: the worker confines
// itself before its main, with the loop's defaults, as a worker on the serve
// loop does before its first request.
#include "confinement.h"

namespace {

struct ConfineFirst {
    ConfineFirst() { exextra_serve_internal::confine_worker(ServeOptions()); }
};

ConfineFirst const confine_first;

} // namespace
