#ifndef EXEXTRA_WORKER_CONFINEMENT_H
#define EXEXTRA_WORKER_CONFINEMENT_H

#include "serve.h"

namespace exextra_serve_internal {

// Shrinks what this process may do, for the rest of its life, before the
// loop takes its first request (serve.h lists the items): the token's
// privileges, the DLL search, a job of its own, the mitigation policies.
// A step that the system lacks or refuses is skipped; the worker never fails
// for one.
void confine_worker(ServeOptions const& options);

// The steps, in the order confine_worker takes them.
void remove_privileges();
void restrict_dll_search();
void enter_own_job(ServeOptions const& options);
void set_mitigation_policies(ServeOptions const& options);

} // namespace exextra_serve_internal

#endif
