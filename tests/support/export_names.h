#ifndef EXEXTRA_TESTS_SUPPORT_EXPORT_NAMES_H
#define EXEXTRA_TESTS_SUPPORT_EXPORT_NAMES_H

// The names Microsoft's compiler gives the three members, under which
// exextra.dll exports them; its x64 decoration differs from its i386 one.
#if defined(_WIN64)
#define CONSTRUCTOR_EXPORT "??0ExExtra@@QEAA@XZ"
#define TERMINATE_EXPORT "?Terminate@ExExtra@@QEAAXK@Z"
#define EXTRACT_FILE_EXPORT "?extract_file@ExExtra@@QEBA_NPEBD0@Z"
#else
#define CONSTRUCTOR_EXPORT "??0ExExtra@@QAE@XZ"
#define TERMINATE_EXPORT "?Terminate@ExExtra@@QAEXK@Z"
#define EXTRACT_FILE_EXPORT "?extract_file@ExExtra@@QBE_NPBD0@Z"
#endif

#endif
