#include "lock.h"

// Constructed at load, with its release registered then; the host-process
// handle registers its release later, so that release runs before this one.
CriticalSection spawn_lock;
