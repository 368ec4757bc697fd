// The console behind RtPrintf: a bounded queue of whole lines, written out by
// a thread of its own (not real-time), so that a console nobody reads never
// stalls the caller (see console.cpp and docs/platform.md).
#pragma once

namespace rtplatform {

// Starts the console's writer thread unless it runs already. RtCreateTimer
// calls it, so that no timer routine is ever the first to print.
void StartConsole();

// Writes out every line queued so far, then the count of dropped lines if
// any, on the calling thread. Gives up when the console has taken nothing
// for 200 ms (a reader that does not read), and after 2 s in all. True when
// everything was written. ExitProcess calls it; tests that capture the
// console call it before they read what was written.
bool FlushConsole();

}  // namespace rtplatform
