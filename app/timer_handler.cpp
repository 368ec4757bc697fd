// TimerHandler: one tick of the 1 ms timer.
#include "app/cards.h"
#include "app/diagnostics.h"
#include "app/exit_codes.h"
#include "app/process.h"

void TimerHandler(PVOID /*context*/) {
    // The host shrank the block under the process: stop both cards, give
    // their buffers back and end, instead of dying with both engines running.
    if (RtSharedMemoryLost(g_hSharedMemory)) {
        RtPrintf("WARNING: The shared data block was lost!\n");
        ReleaseCards();
        CloseAndExit(EXIT_BLOCK_LOST);
    }
    if (BlockLoad(g_pSharedData->dwStopFlag) != 0) {
        ReleaseCards();
        CloseAndExit(EXIT_STOPPED);
    }
    // A termination signal ends the process as a stop does, with a line and a
    // code of its own.
    if (const int signal = RtTerminationSignal()) {
        RtPrintf("WARNING: Terminated by signal %d!\n", signal);
        ReleaseCards();
        CloseAndExit(EXIT_TERMINATED);
    }
    // The machine went away (the simulated machine's owner ended): its cards
    // deliver nothing any more, and the buffers hold their last transfers,
    // which would be published as valid for ever. The values in the block are
    // marked stale, the cards released, and the process ends.
    if (RtMachineLost()) {
        RtPrintf("WARNING: The machine was lost!\n");
        MarkCard0Invalid();
        ReleaseCards();
        CloseAndExit(EXIT_MACHINE_LOST);
    }
    RunAcquisitionCycle();
    PrintSnapshot();
    CheckZeroAngles();
}
