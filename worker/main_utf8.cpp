// Brindlecot-utf8.exe, the reference worker for hosts whose manifest makes
// UTF-8 their active code page; deployed beside them as Brindlecot.exe.
#include "reference_worker.h"

int main(int argc, char** argv)
{
    return run_reference_worker(argc, argv, CP_UTF8);
}
