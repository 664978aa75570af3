// Brindlecot.exe, the reference worker of exextra.dll, for hosts whose
// strings are in the system's code page.
#include "reference_worker.h"

int main(int argc, char** argv)
{
    return run_reference_worker(argc, argv, CP_ACP);
}
