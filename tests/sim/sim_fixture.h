// A machine started inside the test process, with the platform's hardware
// calls pointed at it, and small helpers that act as a driver would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/machine_link.h"
#include "platform/rtapi.h"
#include "sim/machine.h"
#include "tests/support/block.h"
#include "tests/support/wait.h"

namespace simtest {

// Starts a machine from `config` under a unique name and links the platform
// to it; at the end unlinks the platform and removes the machine.
class LinkedMachine {
public:
    explicit LinkedMachine(const std::string& config) {
        machine_ = rtsim::Machine::Start(testsupport::UniqueName("simtest"), config);
        setenv("RTSIM_MACHINE", machine_->name().c_str(), 1);
        rtplatform::DetachMachine();
    }
    ~LinkedMachine() {
        rtplatform::DetachMachine();
        unsetenv("RTSIM_MACHINE");
    }
    rtsim::Machine& operator*() { return *machine_; }
    rtsim::Machine* operator->() { return machine_.get(); }

private:
    std::unique_ptr<rtsim::Machine> machine_;
};

inline ULONG Slot(ULONG device, ULONG function) { return device | (function << 5); }

inline LARGE_INTEGER Large(uint64_t v) {
    LARGE_INTEGER l;
    l.QuadPart = static_cast<LONGLONG>(v);
    return l;
}

inline uint32_t Word(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Register access the way a driver makes it: volatile 32-bit words.
inline void WriteReg(volatile uint32_t* bar, uint32_t offset, uint32_t value) { bar[offset / 4] = value; }
inline uint32_t ReadReg(volatile uint32_t* bar, uint32_t offset) { return bar[offset / 4]; }

constexpr uint32_t DMA_STATUS = 0x04, DMA_ADDRESS = 0x08, DMA_LENGTH = 0x0C, DMA_CONTROL = 0x10,
                   DMA_ENABLE = 0x48;

// One transfer programmed in the order the system uses.
inline void ProgramTransfer(volatile uint32_t* bar1, uint32_t physical, uint32_t length) {
    WriteReg(bar1, DMA_ENABLE, 0);
    WriteReg(bar1, DMA_CONTROL, 0x80000000u);
    WriteReg(bar1, DMA_CONTROL, 0);
    WriteReg(bar1, DMA_ADDRESS, physical);
    WriteReg(bar1, DMA_LENGTH, length);
    WriteReg(bar1, DMA_CONTROL, 0x100);
    WriteReg(bar1, DMA_STATUS, 2);
    WriteReg(bar1, DMA_ENABLE, 1);
}

using testsupport::WaitFor;

}  // namespace simtest
