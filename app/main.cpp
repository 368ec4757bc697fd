// main: the control sequence of the acquisition process (reached through
// ProcessEntry and NarrowArguments, app/entry.cpp).
#include "app/cards.h"
#include "app/exit_codes.h"
#include "app/process.h"

int bissacq::main(int argc, char** argv) {
    if (argc != 2) {
        RtPrintf("Param Number Error!\n");
        ExitProcess(EXIT_PARAM_NUMBER);
    }

    void* location = nullptr;
    g_hSharedMemory = RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, argv[1], &location);
    if (g_hSharedMemory == nullptr) {
        RtPrintf("OpenSharedMemory error is %d!\n", static_cast<int>(GetLastError()));
        ExitProcess(EXIT_SHARED_MEMORY);
    }
    g_pSharedData = static_cast<SharedDataBlock*>(location);

    BringUpCards();

    // The timer: first expiry 1 ms after arming, then every 1 ms.
    LARGE_INTEGER period;
    period.QuadPart = 10000;
    HANDLE timer = RtCreateTimer(nullptr, 0, TimerHandler, nullptr, 127, CLOCK_FASTEST);
    if (timer == nullptr) {
        RtPrintf("RtCreateTimer error = %d\n", static_cast<int>(GetLastError()));
        // Both cards run: stop them before their buffers go back with the process.
        QuiesceCards();
        CloseAndExit(EXIT_TIMER_NOT_CREATED);
    }
    if (!RtSetTimerRelative(timer, &period, &period)) {
        RtPrintf("RtSetTimerRelative error = %d\n", static_cast<int>(GetLastError()));
        QuiesceCards();
        CloseAndExit(EXIT_TIMER_NOT_ARMED);
    }

    // A termination signal that came before the timer ran (during the
    // bring-up, say) is served here, as a stop requested at arming is.
    const bool stopRequested = BlockLoad(g_pSharedData->dwStopFlag) != 0;
    const int signal = RtTerminationSignal();
    if (!stopRequested && signal == 0) {
        SuspendThread(GetCurrentThread());
    }

    // Shutdown: reached when the stop was already requested at arming, or a
    // termination signal had come.
    RtDeleteTimer(timer);
    Sleep(200);
    if (!stopRequested) RtPrintf("WARNING: Terminated by signal %d!\n", signal);
    ReleaseCards();
    RtCloseHandle(g_hSharedMemory);
    ExitProcess(stopRequested ? EXIT_STOPPED : EXIT_TERMINATED);
}
