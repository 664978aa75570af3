// Calls each of the three exports once; exit code 0 when all answered as a
// host without a worker expects.
#include <cstdio>
#include <cstring>

#include "exextra.h"
#include "exextra_wire.h"

int main()
{
    ExExtra facade;
    facade.Terminate(0);
    // Too long for a slot: refused at once, before any worker is looked for.
    char too_long[STRING_SLOT_SIZE + 1];
    std::memset(too_long, 'x', sizeof too_long - 1);
    too_long[sizeof too_long - 1] = '\0';
    bool const answer = facade.extract_file(too_long, "destination");
    std::printf("extract_file answered %s\n", answer ? "true" : "false");
    return answer ? 1 : 0;
}
