// main: the control sequence of the acquisition process.
#include "app/process.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        RtPrintf("Param Number Error!\n");
        ExitProcess(1);
    }

    void* location = nullptr;
    g_hSharedMemory = RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, argv[1], &location);
    if (g_hSharedMemory == nullptr) {
        RtPrintf("OpenSharedMemory error is %d!\n", static_cast<int>(GetLastError()));
        ExitProcess(2);
    }
    g_pSharedData = static_cast<SharedDataBlock*>(location);

    // The timer: first expiry 1 ms after arming, then every 1 ms.
    LARGE_INTEGER period;
    period.QuadPart = 10000;
    HANDLE timer = RtCreateTimer(nullptr, 0, TimerHandler, nullptr, 127, CLOCK_FASTEST);
    if (timer == nullptr) {
        RtPrintf("RtCreateTimer error = %d\n", static_cast<int>(GetLastError()));
        CloseAndExit(3);
    }
    if (!RtSetTimerRelative(timer, &period, &period)) {
        RtPrintf("RtSetTimerRelative error = %d\n", static_cast<int>(GetLastError()));
        CloseAndExit(4);
    }

    if (BlockLoad(g_pSharedData->dwStopFlag) == 0) {
        SuspendThread(GetCurrentThread());
    }

    // Shutdown: reached when the stop was already requested at arming.
    RtDeleteTimer(timer);
    Sleep(200);
    RtCloseHandle(g_hSharedMemory);
    ExitProcess(0);
}
