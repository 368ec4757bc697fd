// Card bring-up and release, and the acquisition cycle.
#pragma once

// Sizes, finds, configures, gives buffers to and starts card 0, then card 1;
// prints both buffers' addresses. Ends the process on a failure.
void BringUpCards();
// Quiesces both cards, so that neither writes into its buffer any more.
void QuiesceCards();
// Quiesces both cards, lets a write under way end, then frees card 0's
// buffer and card 1's.
void ReleaseCards();
// One acquisition cycle: harvest and restart both cards, then decode and
// publish group 0 of each.
void RunAcquisitionCycle();
// Card 0's five validity flags set to 1 (invalid): the values in the block
// are no longer current.
void MarkCard0Invalid();
