// The reference worker as it ships, with its confinement calls recorded
// (call_recorder.h). It exits with 98 when the recorder cannot be installed.
#include <windows.h>

#include "call_recorder.h"
#include "reference_worker.h"

int main(int argc, char** argv)
{
    if (!install_call_recorder()) {
        return 98;
    }
    return run_reference_worker(argc, argv, CP_ACP);
}
