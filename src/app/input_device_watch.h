#pragma once
// The App's side of a microphone that goes away and comes back: which chosen microphone was lost
// (taken again when the sound server lists it once more), whether the program runs without one
// since a loss, and the audio layer's device change count last seen. UI thread only.

#include <cstdint>
#include <optional>
#include <string>

struct InputDeviceWatch {
    // The chosen microphone that went away; absent when none is missed.
    std::optional<std::string> lost_device;
    // The running engine has no microphone because of a loss; a new device is tried when one appears.
    bool without_mic = false;
    // The running engine was started in place of one whose microphone went away, and that loss has
    // been acted on. Both are cleared by every engine restart.
    bool replaced_after_loss = false;
    bool loss_handled = false;
    std::uint64_t seen_changes = 0;

    // The user chose a microphone: nothing is missed any more.
    void forget() {
        lost_device.reset();
        without_mic = false;
    }
};
