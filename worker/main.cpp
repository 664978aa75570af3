// Brindlecot.exe, the reference worker of exextra.dll: extracts a file per
// request, decompressing gzip data.
#include "reference_worker.h"

int main(int argc, char** argv)
{
    return run_reference_worker(argc, argv);
}
