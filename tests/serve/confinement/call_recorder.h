#ifndef EXEXTRA_TESTS_CALL_RECORDER_H
#define EXEXTRA_TESTS_CALL_RECORDER_H

// Records the confinement calls of the program it is linked into, one line
// each, appended as they happen to the file named by EXEXTRA_TEST_CALLS
// (nothing is recorded without it), and takes failures from the environment:
//   EXEXTRA_TEST_MISSING=A,B,...  GetProcAddress finds none of these
//   EXEXTRA_TEST_REFUSE=A,B,...   these recorded calls are refused with
//                                 ERROR_ACCESS_DENIED instead of being made
//   EXEXTRA_TEST_PRIVILEGE_ORDER=reversed
//                                 the token's privileges come from
//                                 GetTokenInformation in reverse order: Wine
//                                 lists SeChangeNotifyPrivilege, the one that
//                                 stays, first
// The calls that the loop imports are caught in the program's own import
// table; those that it finds at run time, by a GetProcAddress that hands
// out recording stand-ins. Lines, with the arguments that matter:
//   SetDefaultDllDirectories 0x800
//   SetDllDirectoryW ""
//   SetSearchPathMode 0x8001
//   SetInformationJobObject limits active-process=1 job-memory=N die-on-unhandled-exception ...
//   SetInformationJobObject ui-restrictions 0xff
//   AssignProcessToJobObject self
//   SetProcessMitigationPolicy image-load 0x7
// each followed by " refused" when it was refused. False when a patch finds
// no import.
bool install_call_recorder();

#endif
