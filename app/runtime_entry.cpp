// The C runtime's entry of the shipped program. On Linux the C runtime is the
// loader: it has run its start-up and all static construction (the two
// cards, card 0 first, and the platform's objects) before it calls this
// main, which enters the process image as the subsystem would. Value 0 asks
// ProcessEntry to run the start-up on this thread: the command line in
// 16-bit units, the narrowing, then the system's main, which never returns.
#include "app/process.h"

int main() { return ProcessEntry(0, 0); }
