#ifndef EXEXTRA_PROCESS_LOCK_H
#define EXEXTRA_PROCESS_LOCK_H

#include <windows.h>

// A critical section that spins 1024 times on a multiprocessor before it
// blocks. Neither copyable nor movable: the section must stay where it was
// initialised.
class CriticalSection {
public:
    CriticalSection()
    {
        // The top bit asks older systems to allocate the wait event now, so
        // that entering cannot fail later for want of memory.
        (void)InitializeCriticalSectionAndSpinCount(&section, 0x80000400);
    }
    ~CriticalSection() { DeleteCriticalSection(&section); }

    CriticalSection(CriticalSection const&) = delete;
    CriticalSection& operator=(CriticalSection const&) = delete;

    void enter() { EnterCriticalSection(&section); }
    void leave() { LeaveCriticalSection(&section); }

private:
    CRITICAL_SECTION section;
};

class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& held) : lock(&held) { lock->enter(); }
    ~ScopedLock() { lock->leave(); }

    ScopedLock(ScopedLock const&) = delete;
    ScopedLock& operator=(ScopedLock const&) = delete;

private:
    CriticalSection* lock;
};

// Serialises every process creation of the library, for all facades.
extern CriticalSection spawn_lock;

#endif
