// The sysfs-shaped tree a simulated machine serves (rtsim start --sysfs DIR),
// so that the platform's sysfs backend drives the machine's cards through the
// same kinds of files as on a PC:
//
//   DIR/bus/pci/devices/0000:BB:DD.F/{vendor,device,class,revision,
//       subsystem_vendor,subsystem_device,irq,config,resource,resource0-2}
//   DIR/class/pci_bus/0000:BB
//
// in the kernel's formats. `config` (256 bytes) and the cards' `resourceN`
// (4 KiB) are regular files shared with the machine: the windows' memory is
// the resourceN file (every mapping of the machine maps it over the windows'
// place), and the machine applies what a process writes into `config` at its
// next poll, by the function's rules (the command register takes the bits
// the function implements, the interrupt line is read-write), and writes the
// bytes it keeps back into the file (read-only bytes restored).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rtmachine {
struct Segment;
}

namespace rtsim {

class SysfsTree {
public:
    // Makes the tree of the machine whose segment (filled, not yet ready) is
    // mapped at `base`, at `root`: an absolute path of a folder that does not
    // exist yet or is empty and owned by this user (anything else is refused;
    // no symbolic link in it is ever followed). Records the root in the
    // segment and maps the windows' files over the segment's windows. Throws
    // std::runtime_error with a clear message.
    static std::unique_ptr<SysfsTree> Make(const std::string& root, rtmachine::Segment* s, uint8_t* base);
    ~SysfsTree();  // removes the tree (and the folder, when it made it)
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    // One poll of the config files (the machine's engine thread): applies
    // what processes wrote, and serves the bytes the machine keeps.
    void Poll();

private:
    SysfsTree() = default;
    struct Served;
    rtmachine::Segment* seg_ = nullptr;
    std::vector<Served> served_;
};

// Removes the tree recorded in the segment of a machine whose owner has ended
// (what that owner would have removed); nothing for a machine without one.
void RemoveTreeOf(const rtmachine::Segment* s);

}  // namespace rtsim
