/*
 * What the library and a worker exchange, for both sides to include.
 *
 * The worker is started as
 *     Brindlecot.exe HOST STOP REQUEST REPLY BLOCK
 * with five handle values, each written as eight upper-case hexadecimal
 * digits, that it inherits:
 *   HOST     the host process, SYNCHRONIZE access only: signalled when the host ends;
 *   STOP     a manual-reset event, set when the host wants the worker to quit;
 *   REQUEST  read end of the request pipe;
 *   REPLY    write end of the reply pipe;
 *   BLOCK    a file mapping of REQUEST_BLOCK_SIZE bytes holding a RequestBlock.
 *
 * The digits are the low 32 bits of each handle, whatever the architecture of
 * the host and of the worker: a 32-bit host may start a 64-bit worker and a
 * 64-bit host a 32-bit one. Kernel handles have only 32 significant bits so
 * that 32- and 64-bit processes can share them; a 64-bit reader sign-extends
 * the value to a HANDLE (LongToHandle), a 32-bit one takes it as it is.
 * Platform documentation: "Interprocess Communication Between 32-bit and
 * 64-bit Applications" (Windows, Programming Guide for 64-bit Windows).
 *
 * For each request the host fills the block, then writes a pipe message
 * {length 8, PipeRecord {EXTRACT_COMMAND, 0}} to REQUEST. The worker reads the
 * block, does the work, and only then writes {length 8, PipeRecord {any,
 * result}} to REPLY; a non-zero result means success. The 8-byte record must
 * be written with a single write. All integers are little-endian.
 *
 * A worker must never exit with code 259 (STILL_ACTIVE): the host would take
 * it for running.
 *
 * A reason for a failure: with value 0, a worker may say why in the reply's
 * command, as REPLY_REASON_MARK plus the low 16 bits of one of the reasons
 * exextra.h documents as a worker's (REPLY_REASON_COMMAND below); the host
 * then leaves that reason in the caller's last error. Any other command, the
 * loop's EXTRACT_COMMAND among them, and any reason exextra.h does not list
 * as a worker's, gives EXEXTRA_ERROR_WORKER_REFUSED. The value alone decides
 * the answer.
 *
 * A worker's exit code, when it ends during a request, is read by the host
 * too: the codes below tell a crash, the stall limit and a stop apart.
 */
#ifndef EXEXTRA_WIRE_H
#define EXEXTRA_WIRE_H

#include <stdint.h>

#define REQUEST_BLOCK_SIZE 1560u
#define STRING_SLOT_SIZE 780u
#define EXTRACT_COMMAND 1u

/* Each slot holds a byte string and at least one zero byte after it. */
typedef struct RequestBlock {
    char first_string[STRING_SLOT_SIZE];
    char second_string[STRING_SLOT_SIZE];
} RequestBlock;

typedef struct PipeRecord {
    uint32_t command;
    uint32_t value;
} PipeRecord;

/* A pipe message: `length` (always sizeof(PipeRecord)), then the record. */
typedef struct PipeMessage {
    uint32_t length;
    PipeRecord record;
} PipeMessage;

#define PIPE_RECORD_SIZE 8u

/* The mark of a reason in a reply's command, and what it keeps of one. */
#define REPLY_REASON_MARK 0x5EA50000u
#define REPLY_REASON_MARK_MASK 0xFFFF0000u
#define REPLY_REASON_COMMAND(reason) (REPLY_REASON_MARK | ((uint32_t)(reason)&0xFFFFu))

/* Exit codes of a worker that the host tells apart (a worker built on the
   serve loop uses them; see serve.h). Every other code, and 259, means the
   worker ended without a reason the host knows. */
#define WORKER_EXIT_CODE_STOPPED 0u            /* the stop event was set */
#define WORKER_EXIT_CODE_CRASHED 5u            /* an unhandled exception */
#define WORKER_EXIT_CODE_STALLED 7u            /* the stall limit passed without progress */
#define WORKER_EXIT_CODE_TERMINATE_CALLED 8u   /* std::terminate */
#define WORKER_EXIT_CODE_ABORT_CALLED 9u       /* abort() */
#define WORKER_EXIT_CODE_PURE_CALL 10u         /* the C runtime's pure-call handler */
#define WORKER_EXIT_CODE_INVALID_PARAMETER 11u /* the C runtime's invalid-parameter handler */

#ifdef __cplusplus
static_assert(sizeof(RequestBlock) == REQUEST_BLOCK_SIZE, "RequestBlock layout");
static_assert(sizeof(PipeRecord) == PIPE_RECORD_SIZE, "PipeRecord layout");
static_assert(sizeof(PipeMessage) == 4 + PIPE_RECORD_SIZE, "PipeMessage layout");
#else
_Static_assert(sizeof(RequestBlock) == REQUEST_BLOCK_SIZE, "RequestBlock layout");
_Static_assert(sizeof(PipeRecord) == PIPE_RECORD_SIZE, "PipeRecord layout");
_Static_assert(sizeof(PipeMessage) == 4 + PIPE_RECORD_SIZE, "PipeMessage layout");
#endif

#endif
