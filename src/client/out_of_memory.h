#ifndef EXEXTRA_CLIENT_OUT_OF_MEMORY_H
#define EXEXTRA_CLIENT_OUT_OF_MEMORY_H

// Raises std::bad_alloc as Microsoft's compiler throws it: a structured
// exception, which crosses into any host. Hosts built by that compiler catch
// it as their own; the header's constructor turns it into a MinGW host's own.
[[noreturn]] void raise_out_of_memory();

// The second catchable type of the throw: std::bad_alloc is a std::exception.
// A literal, as the records hold the name itself.
#define EXEXTRA_EXCEPTION_TYPE_NAME ".?AVexception@std@@"

#endif
