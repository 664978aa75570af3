// What a true answer may leave: at the destination, a regular file (a file
// destination) or a folder (a folder destination) holding only regular
// files and folders: no link, no device, no file that is also known by
// another name.
#ifndef EXEXTRA_BENCH_OUTPUT_CHECK_H
#define EXEXTRA_BENCH_OUTPUT_CHECK_H

#include <windows.h>

#include <string>

// Empty when `destination`, listed with `attributes`, is what a true answer
// promises; else what is wrong with it.
std::string check_output(std::wstring const& destination, DWORD attributes, bool folder);

#endif
