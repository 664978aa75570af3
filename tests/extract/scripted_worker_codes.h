// Exit codes of the scripted worker, for the worker and the tests that read them.
#ifndef EXEXTRA_TESTS_SCRIPTED_WORKER_CODES_H
#define EXEXTRA_TESTS_SCRIPTED_WORKER_CODES_H

enum ScriptedWorkerExitCode : unsigned long {
    // 0 is left to TerminateProcess, with which the library kills a worker.
    BAD_COMMAND_LINE_EXIT_CODE = 2,
    BROKEN_PIPE_EXIT_CODE = 3,
    EXITED_EXIT_CODE = 4,
    STOPPED_EXIT_CODE = 10,
    HOST_ENDED_EXIT_CODE = 11,
    HOST_KILLED_EXIT_CODE = 77,
};

#endif
