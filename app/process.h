// Process-wide state and the control sequence of the acquisition process.
#pragma once

#include "platform/rtapi.h"
#include "shared/SharedDataBlock.h"

// Handle of the opened shared-memory object, 0 while none is open.
extern HANDLE g_hSharedMemory;
// The mapped shared data block; set once by main right after the open.
extern SharedDataBlock* g_pSharedData;

// Closes the shared-memory handle if open, then ends the process with `code`.
[[noreturn]] void CloseAndExit(DWORD code);

// The routine of the 1 ms timer; one call is one tick.
void TimerHandler(PVOID context);

// Process image entry and the start-up it runs.
int ProcessEntry(DWORD value1, DWORD value2);
int AttachCallback(DWORD value1, DWORD value2);
// The wide-character program entry: narrows every argument in place, then
// calls main with the same count and array.
int NarrowArguments(int argc, WCHAR** argv, WCHAR** envp);
// Narrows one argument in place; returns the same buffer as 8-bit text.
char* NarrowInPlace(WCHAR* text);

// The system's main, reached only through NarrowArguments. It has a namespace
// of its own because the C runtime's main (app/runtime_entry.cpp) is the
// image's entry: that one enters through ProcessEntry once static
// construction has run.
namespace bissacq {
int main(int argc, char** argv);
}
