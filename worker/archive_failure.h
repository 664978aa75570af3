#ifndef EXEXTRA_WORKER_ARCHIVE_FAILURE_H
#define EXEXTRA_WORKER_ARCHIVE_FAILURE_H

#include <archive.h>

// Why libarchive failed on `reader`, from its error: an encrypted entry, a
// method it cannot decode, memory, or else damaged data. Gives the request
// that reason (a failure of the worker's own reading underneath has given
// its own first) and answers false.
bool failed_in_archive(archive* reader);

#endif
