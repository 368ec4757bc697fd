// TimerHandler: one tick of the 1 ms timer.
#include "app/process.h"

void TimerHandler(PVOID /*context*/) {
    if (BlockLoad(g_pSharedData->dwStopFlag) != 0) {
        CloseAndExit(0);
    }
}
