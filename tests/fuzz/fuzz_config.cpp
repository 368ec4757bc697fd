// The simulated machine's config parser against arbitrary text: a config is
// accepted, or refused with a ConfigError whose message names what is wrong;
// nothing else may come out of it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/config.h"
#include "sim/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const rtsim::MachineConfig config = rtsim::ParseConfig(text);
        // An accepted config is one a machine can be built from.
        for (const auto& f : config.functions) {
            if (f.bus > 255 || f.device > 31 || f.function > 7) {
                std::fprintf(stderr, "finding: accepted a function outside the PCI ranges\n");
                std::abort();
            }
        }
    } catch (const rtsim::ConfigError& e) {
        const std::string message = e.what();
        if (message.rfind("config: ", 0) != 0 || message.size() <= 8) {
            std::fprintf(stderr, "finding: an error that names nothing: %s\n", e.what());
            std::abort();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "finding: not a ConfigError: %s\n", e.what());
        std::abort();
    }
    return 0;
}
