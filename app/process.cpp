// Process-wide state and the common exit routine.
#include "app/process.h"

HANDLE g_hSharedMemory = nullptr;
SharedDataBlock* g_pSharedData = nullptr;

void CloseAndExit(DWORD code) {
    if (g_hSharedMemory != nullptr) {
        RtCloseHandle(g_hSharedMemory);
        g_hSharedMemory = nullptr;
    }
    ExitProcess(code);
}
