// The module hook: announces the module to the kernel and hands on what the
// host passed. Nothing is done before or after the call.
#include "zorvkernel.h"

extern "C" intptr_t ZORV_Load(void* /*host*/, void* arg2, void* arg3, void* arg4) {
    return zkModuleHook(reinterpret_cast<void*>(&ZORV_Load), arg2, arg3, arg4);
}

#if defined(_WIN32)
#include <windows.h>

// Attach and detach have nothing to do.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
