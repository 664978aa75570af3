#ifndef EXEXTRA_WORKER_REFERENCE_WORKER_H
#define EXEXTRA_WORKER_REFERENCE_WORKER_H

// The whole reference worker, from its command line to its exit code.
int run_reference_worker(int argc, char** argv);

#endif
