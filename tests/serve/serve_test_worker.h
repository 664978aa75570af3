#ifndef EXEXTRA_TESTS_SERVE_TEST_WORKER_H
#define EXEXTRA_TESTS_SERVE_TEST_WORKER_H

// The stall limit of the test worker's extended form.
unsigned long const STALL_LIMIT_MILLISECONDS = 1500;

#endif
