// Waits on the inherited event whose value is its argument and ends with 5
// once it is set, as a worker honouring the stop event does.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 1;
    }
    auto const stop = reinterpret_cast<HANDLE>(std::strtoul(argv[1], nullptr, 16));
    return WaitForSingleObject(stop, 60000) == WAIT_OBJECT_0 ? 5 : 2;
}
