// TimerHandler: one tick of the 1 ms timer.
#include "app/cards.h"
#include "app/diagnostics.h"
#include "app/exit_codes.h"
#include "app/process.h"

void TimerHandler(PVOID /*context*/) {
    if (BlockLoad(g_pSharedData->dwStopFlag) != 0) {
        ReleaseCards();
        CloseAndExit(EXIT_STOPPED);
    }
    RunAcquisitionCycle();
    PrintSnapshot();
    CheckZeroAngles();
}
