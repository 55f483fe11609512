// SPDX-License-Identifier: Apache-2.0
// Windows only: the library has no initialisation of its own, and asks not to
// be told of every thread that starts or ends in the process.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
