// PCI discovery and configuration against arbitrary configuration spaces and
// topologies. The scan must end, read nothing but the 64-byte header, find
// exactly the index-th function with the card's identity in bus, device,
// function order (honouring empty slots and a missing bus), and configure a
// found card only as far as its windows allow.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "card/BissCard.h"
#include "tests/fuzz/fuzz_hardware.h"

namespace {

using fuzzhw::Function;
using fuzzhw::ReadKind;
using fuzzhw::Topology;

// Aborting is what makes libFuzzer report the failure and keep the input that caused it.
[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

// Everything is drawn from the one input in a fixed order. Once the bytes run out the provider
// returns the low end of each range, so a short input still gives a complete topology.
Topology MakeTopology(FuzzedDataProvider& in) {
    Topology t;
    // Mostly a few buses from 0 up, sometimes with holes.
    const uint32_t busMask = in.ConsumeIntegral<uint32_t>();
    const uint32_t lowBuses = in.ConsumeIntegralInRange<uint32_t>(0, 4);
    for (uint32_t b = 0; b < fuzzhw::kBusLimit; ++b) {
        // With lowBuses 2 and mask 0x8, buses 0, 1 and 3 are present; the scan ends at the missing
        // bus 2 and must not report a card on bus 3.
        t.busPresent[b] = b < lowBuses || ((busMask >> b) & 1u) != 0;
    }
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 48);
    // Stopping at the end of the input avoids looping over entries that would all land on bus 0,
    // slot 0.
    for (size_t n = 0; n < count && in.remaining_bytes() > 0; ++n) {
        const uint32_t bus = in.ConsumeIntegralInRange<uint32_t>(0, 5);
        const uint32_t device = in.ConsumeIntegralInRange<uint32_t>(0, 31);
        const uint32_t function = in.ConsumeIntegralInRange<uint32_t>(0, 7);
        Function f;
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: f.kind = ReadKind::Empty; break;
            case 1:
                f.kind = ReadKind::Short;
                // Any count can come up, including 0, which the scan takes as a missing bus, and
                // values above 64, for which only 64 bytes are copied.
                f.reportedBytes = in.ConsumeIntegral<uint32_t>();
                break;
            case 2:
                f.kind = ReadKind::Short;
                f.reportedBytes = in.ConsumeIntegralInRange<uint32_t>(1, 64);
                break;
            default: f.kind = ReadKind::Full; break;
        }
        // Fewer than 64 bytes may be left; the rest of the header then stays zero.
        const auto bytes = in.ConsumeBytes<uint8_t>(64);
        if (!bytes.empty()) std::memcpy(f.header.data(), bytes.data(), bytes.size());
        // The identity: a card, two kinds of look-alike, or what the bytes say.
        uint16_t vendor = 0, dev = 0;
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
            case 0:
            case 1: vendor = BISS_VENDOR_ID; dev = BISS_DEVICE_ID; break;
            case 2: vendor = BISS_VENDOR_ID; dev = static_cast<uint16_t>(BISS_DEVICE_ID + 1); break;
            case 3: vendor = 0x1173; dev = BISS_DEVICE_ID; break;
            default: std::memcpy(&vendor, f.header.data(), 2); std::memcpy(&dev, f.header.data() + 2, 2); break;
        }
        std::memcpy(f.header.data(), &vendor, 2);
        std::memcpy(f.header.data() + 2, &dev, 2);
        // The device sits in bits 0-4 and the function in bits 5-7: device 3, function 2 gives
        // 0x43. A repeated position replaces the earlier entry.
        t.functions[{bus, device | (function << 5)}] = f;
    }
    for (int i = 0; i < 3; ++i) {
        t.translateFails[i] = in.ConsumeBool();
        t.mapFails[i] = in.ConsumeBool();
    }
    t.writeResult = in.ConsumeBool() ? 64 : in.ConsumeIntegral<uint32_t>();
    return t;
}

// The scan as the card's documentation describes it, on a buffer of its own.
struct Expected {
    // Stays -1 when no index-th card is found.
    long bus = -1;
    uint32_t slot = 0;
    uint8_t buffer[64];
};

// Works on a copy of the starting buffer because short reads leave older bytes in place, and those
// bytes take part in later comparisons. The bus loop needs no bound: bus kBusLimit counts as
// missing and returns at the latest.
Expected Scan(const Topology& t, uint32_t index, uint32_t slotIn, const uint8_t* bufferIn) {
    Expected e;
    std::memcpy(e.buffer, bufferIn, 64);
    uint32_t slot = slotIn & 0xFF;
    uint32_t matches = 0;
    for (uint32_t bus = 0;; ++bus) {
        for (uint32_t d = 0; d < 32; ++d) {
            slot = (slot & ~0x1Fu) | d;
            for (uint32_t f = 0; f < 8; ++f) {
                slot = (slot & ~0xE0u) | (f << 5);
                // Stored before the bus check, so a scan that finds nothing still reports the slot
                // of its last attempt.
                e.slot = slot;
                if (bus >= fuzzhw::kBusLimit || !t.busPresent[bus]) return e;  // missing bus
                auto it = t.functions.find({bus, slot});
                // This applies at any function, not just function 0: a gap at function 1 hides a
                // card at function 3 of the same device. Only two bytes change; the others keep
                // what earlier reads left.
                if (it == t.functions.end() || it->second.kind == ReadKind::Empty) {
                    e.buffer[0] = e.buffer[1] = 0xFF;
                    break;  // empty slot: next device
                }
                const Function& fn = it->second;
                const uint32_t r = fn.kind == ReadKind::Full ? 64 : fn.reportedBytes;
                if (r == 0) return e;  // a read of no bytes means no such bus, wherever it comes
                // After a 2-byte read the device ID still comes from an earlier read, so a lone
                // matching vendor can complete a match.
                std::memcpy(e.buffer, fn.header.data(), r < 64 ? r : 64);
                uint16_t vendor, device;
                std::memcpy(&vendor, e.buffer, 2);
                std::memcpy(&device, e.buffer + 2, 2);
                if (r == 2 && vendor == 0xFFFF) break;
                if (vendor == BISS_VENDOR_ID && device == BISS_DEVICE_ID) {
                    // matches counts the cards already passed, so index 1 selects the second one.
                    if (matches == index) {
                        e.bus = bus;
                        return e;
                    }
                    ++matches;
                }
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint32_t index = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    const uint32_t slotIn = in.ConsumeIntegral<uint32_t>();  // bits 8-31 must be cleared
    const Topology topology = MakeTopology(in);

    static BissCard card;  // constructed once, as the process's cards are
    // The card outlives each input, so the slot, header and window pointers are reset here to keep
    // one run from affecting the next.
    card.m_dwSlotNumber = slotIn;
    std::memset(card.m_pPciConfig, 0x5A, sizeof(PciConfigHeader));
    for (auto*& bar : card.m_pdwBar) bar = nullptr;
    // Must run before FindDevice, which overwrites the header buffer that the model starts from.
    const Expected expected =
        Scan(topology, index, slotIn, reinterpret_cast<const uint8_t*>(card.m_pPciConfig));

    fuzzhw::Install(&topology, card.m_pPciConfig, 0);
    const LONG bus = card.FindDevice(index, &card.m_dwSlotNumber, card.m_pPciConfig);
    if (bus != expected.bus) Finding("FindDevice found another function than the index-th card");
    if (card.m_dwSlotNumber != expected.slot) Finding("slot word differs from the last read");
    if (std::memcmp(card.m_pPciConfig, expected.buffer, 64) != 0) {
        Finding("header buffer differs from what the reads left");
    }
    if (fuzzhw::Seen().writes != 0) Finding("the scan wrote configuration space");
    if (bus < 0) return 0;

    // Configure the found card as the bring-up does.
    card.m_dwBusNumber = static_cast<DWORD>(bus);
    uint8_t before[64];
    std::memcpy(before, card.m_pPciConfig, 64);
    // Installing again zeroes the counters, so the checks below see only the configuration's
    // calls, and it sets the found bus as the one those calls must name.
    fuzzhw::Install(&topology, card.m_pPciConfig, card.m_dwBusNumber);
    const int ok = card.ConfigureDevice(card.m_pPciConfig, card.m_dwSlotNumber);

    const fuzzhw::Record& seen = fuzzhw::Seen();
    // Failed translations count too: a failure on one window must not stop the attempts on the
    // others.
    if (seen.translations != 3) Finding("not all three windows were translated");
    bool mapped[3];
    for (int i = 0; i < 3; ++i) {
        mapped[i] = !topology.translateFails[i] && !topology.mapFails[i];
        const void* want = mapped[i] ? fuzzhw::Window(i) : nullptr;
        if (const_cast<const DWORD*>(card.m_pdwBar[i]) != want) Finding("window pointer is wrong");
    }
    // Window 0 may fail: its pointer is then null, but the command is still written.
    const bool windowsOk = mapped[1] && mapped[2];
    if (!windowsOk) {
        if (seen.writes != 0) Finding("command written although window 1 or 2 is missing");
        if (ok != 0) Finding("success without window 1 or 2");
        if (std::memcmp(card.m_pPciConfig, before, 64) != 0) Finding("header changed without a write");
        return 0;
    }
    if (seen.writes != 1) Finding("the header was not written back exactly once");
    if (seen.writeSlot != card.m_dwSlotNumber) Finding("written to another slot");
    uint8_t want[64];
    std::memcpy(want, before, 64);
    want[4] = 0x17;  // the command register, and nothing else
    want[5] = 0x00;
    if (std::memcmp(seen.written.data(), want, 64) != 0) Finding("write-back changed more than the command");
    // Any nonzero count is success, even one short of 64; only 0 gives a result of 0.
    if (ok != (topology.writeResult != 0 ? 1 : 0)) Finding("result does not follow the write's byte count");
    return 0;
}
