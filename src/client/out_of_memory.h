#ifndef EXEXTRA_CLIENT_OUT_OF_MEMORY_H
#define EXEXTRA_CLIENT_OUT_OF_MEMORY_H

// Raises the out-of-memory exception in the form that hosts can catch across
// the module boundary.
[[noreturn]] void raise_out_of_memory();

#endif
