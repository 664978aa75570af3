// The policies' declarations are Windows 8's and later; the function itself
// is found at run time, so the loop still runs where it is missing.
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#include <windows.h>

#include "confinement.h"
#include "system_function.h"

// Left out on purpose:
// - ProcessSignaturePolicy (Microsoft-signed images only): a worker's own
//   code and the DLLs beside it are not signed by Microsoft.
// - ProcessSystemCallDisablePolicy (no windowing system calls): the C
//   runtime and the system's own DLLs call into user32 and gdi32.
// - ProcessStrictHandleCheckPolicy: it turns a call on a handle that is no
//   longer valid into the worker's death, and code that writes to a standard
//   handle a windowless host never gave would die of it; code already
//   running in the worker gains nothing from a handle it cannot use.

namespace exextra_serve_internal {

namespace {

using SetProcessMitigationPolicyFunction = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, void*, SIZE_T);

// The system takes each of these policies as one DWORD of flags, and
// refuses any other length. MinGW-w64 10 declares the dynamic-code policy
// with 33 bits of fields, 8 bytes: that one is declared here.
struct DynamicCodePolicy {
    DWORD Flags;
};
DWORD const PROHIBIT_DYNAMIC_CODE = 0x1;
static_assert(sizeof(PROCESS_MITIGATION_CHILD_PROCESS_POLICY) == sizeof(DWORD), "one DWORD of flags");
static_assert(sizeof(PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY) == sizeof(DWORD), "one DWORD of flags");
static_assert(sizeof(PROCESS_MITIGATION_IMAGE_LOAD_POLICY) == sizeof(DWORD), "one DWORD of flags");
static_assert(sizeof(PROCESS_MITIGATION_FONT_DISABLE_POLICY) == sizeof(DWORD), "one DWORD of flags");

// A system older than a policy refuses it (ERROR_INVALID_PARAMETER); the
// others still apply.
template <typename Policy>
void set_policy(SetProcessMitigationPolicyFunction set, PROCESS_MITIGATION_POLICY which, Policy& policy)
{
    (void)set(which, &policy, sizeof policy);
}

} // namespace

void set_mitigation_policies(ServeOptions const& options)
{
    // Windows 8 and later. Each policy holds for the rest of the process's
    // life: nothing in the worker can lift it.
    auto const set = find_system_function<SetProcessMitigationPolicyFunction>(GetModuleHandleW(L"kernel32"),
                                                                              "SetProcessMitigationPolicy");
    if (set == nullptr) {
        return;
    }
    // Windows 10 1709: CreateProcess fails, whatever the job allows.
    if (!options.allow_child_processes) {
        PROCESS_MITIGATION_CHILD_PROCESS_POLICY child_processes;
        ZeroMemory(&child_processes, sizeof child_processes);
        child_processes.NoChildProcessCreation = 1;
        set_policy(set, ProcessChildProcessPolicy, child_processes);
    }
    // Windows 8.1: no memory may become executable, nor code be changed.
    if (!options.allow_dynamic_code) {
        DynamicCodePolicy dynamic_code = {PROHIBIT_DYNAMIC_CODE};
        set_policy(set, ProcessDynamicCodePolicy, dynamic_code);
    }
    // Windows 8: no AppInit DLLs, window hooks, IMEs or winsock providers loaded into the worker.
    PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY extension_points;
    ZeroMemory(&extension_points, sizeof extension_points);
    extension_points.DisableExtensionPoints = 1;
    set_policy(set, ProcessExtensionPointDisablePolicy, extension_points);
    // Windows 10 1511 (System32 first: 1607): no image from a share or with
    // a low mandatory label, and System32's copy of a DLL before any other.
    PROCESS_MITIGATION_IMAGE_LOAD_POLICY image_loads;
    ZeroMemory(&image_loads, sizeof image_loads);
    image_loads.NoRemoteImages = 1;
    image_loads.NoLowMandatoryLabelImages = 1;
    image_loads.PreferSystem32Images = 1;
    set_policy(set, ProcessImageLoadPolicy, image_loads);
    // Windows 10: the font parser in the kernel sees system fonts only.
    PROCESS_MITIGATION_FONT_DISABLE_POLICY fonts;
    ZeroMemory(&fonts, sizeof fonts);
    fonts.DisableNonSystemFonts = 1;
    set_policy(set, ProcessFontDisablePolicy, fonts);
}

} // namespace exextra_serve_internal
