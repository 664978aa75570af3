#ifndef EXEXTRA_WORKER_TREE_H
#define EXEXTRA_WORKER_TREE_H

#include <windows.h>

#include "request/work_progress.h"

// Removal that never leaves the folder it starts in. Each child is opened
// relative to its folder's handle as the object itself, checked to be the
// entry the listing showed (its file id, and the name the system gives the
// handle), and deleted through that handle. A link is deleted as the link,
// never entered; where the system hands out a link's target instead (Wine),
// the link stays. Whatever is swapped in meanwhile is either not entered or
// deleted as the link it is. What cannot go stays.

// The deepest a removal walks: deeper than any tree a worker makes.
size_t const LONGEST_REMOVAL_DEPTH = 8192;

// Removes everything in the held folder `folder` (opened with DELETE), then
// the folder itself, and closes the handle. False when something stays.
bool remove_held_tree(HANDLE& folder, WorkProgress& progress);

// Removes what dead workers of this machine left in `parent`, a folder
// opened to list and delete in: temporary files and folders whose names say
// that their maker ran here and no longer runs. What a running worker made,
// or one of another machine, is never touched.
void remove_leftovers(HANDLE parent, WorkProgress& progress);

#endif
