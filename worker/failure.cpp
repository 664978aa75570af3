/*
 * Reduces Windows error codes to the few reasons a request reports, with separate mappings for the
 * source, the destination and writing. Codes outside a mapping end as a general read or write
 * fault. The same code can end differently: ERROR_SHARING_VIOLATION stays itself for a source,
 * becomes ERROR_ACCESS_DENIED for a destination and ERROR_WRITE_FAULT for a write.
 */
#include "failure.h"

DWORD reason_of_source_error(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_NOT_ENOUGH_MEMORY:
        return error;
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ERROR_PATH_NOT_FOUND;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return ERROR_INVALID_NAME;
    default:
        return ERROR_READ_FAULT;
    }
}

DWORD reason_of_destination_error(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ERROR_PATH_NOT_FOUND;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return ERROR_FILE_EXISTS;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return ERROR_ACCESS_DENIED;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return ERROR_INVALID_NAME;
    default:
        // Lack of space or memory can stop an open or a create too: ERROR_HANDLE_DISK_FULL arrives
        // here and comes back as ERROR_DISK_FULL.
        return reason_of_write_error(error);
    }
}

DWORD reason_of_write_error(DWORD error)
{
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ERROR_DISK_FULL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return ERROR_FILE_EXISTS;
    case ERROR_ACCESS_DENIED:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_WRITE_FAULT;
    }
}
