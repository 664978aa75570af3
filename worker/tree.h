#ifndef EXEXTRA_WORKER_TREE_H
#define EXEXTRA_WORKER_TREE_H

#include <string>

// Removes the folder `path` (extended-length form) and everything in it.
// A link or junction inside is removed itself, never followed: nothing
// outside the folder is touched. False when something stays.
bool remove_tree(std::wstring const& path);

// Removes what dead workers left in `folder` (with its trailing separator):
// temporary files and folders whose names say that the worker which made
// them no longer runs. Whatever cannot be removed stays; what a running
// worker made is never touched.
void remove_leftovers(std::wstring const& folder);

#endif
