// Process image entry: the subsystem enters through ProcessEntry, the
// runtime's wide start-up calls NarrowArguments, which calls the system's
// main.
#include "app/process.h"

int ProcessEntry(DWORD value1, DWORD value2) {
    if (value1 != 0) return _RtssAttachProcessW(value1, value2, AttachCallback);
    RtssRunStartup(NarrowArguments);
    return -1;
}

int AttachCallback(DWORD /*value1*/, DWORD /*value2*/) {
    RtssRunStartup(NarrowArguments);
    return -1;
}

int NarrowArguments(int argc, WCHAR** argv, WCHAR** /*envp*/) {
    for (int i = 0; i < argc; ++i) NarrowInPlace(argv[i]);
    return bissacq::main(argc, reinterpret_cast<char**>(argv));
}
