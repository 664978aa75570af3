// Times the serve loop's confinement, with its defaults, in a fresh process
// as a worker's start meets it, and exits with the microseconds it took.
#include <windows.h>

#include "confinement.h"

int main()
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    LARGE_INTEGER end;
    (void)QueryPerformanceFrequency(&frequency);
    (void)QueryPerformanceCounter(&start);
    exextra_serve_internal::confine_worker(ServeOptions());
    (void)QueryPerformanceCounter(&end);
    return static_cast<int>((end.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart);
}
