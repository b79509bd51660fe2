#pragma once
// The engine start on a device layer with one clock for microphone and output (PipeWire): one
// duplex stream whose callback runs the microphone chain and then the output mixer, with the voice
// handed over directly. Everything else (the music ring, the worker, the record tap, the preview,
// the messages) is as on the two-stream path. UI thread.

#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "engine/engine.h"
#include "platform/audio_devices.h"

// The first device of the direction named `name` (byte for byte), or the system default without a
// name. Outer error: the enumeration's text; empty optional: no such device.
tl::expected<std::optional<AudioDevice>, std::string> find_device(AudioDeviceFacility& facility,
                                                                  StreamDirection direction,
                                                                  const std::optional<std::string>& name);

tl::expected<std::unique_ptr<Engine>, std::string> start_duplex_engine(
    AudioDeviceFacility& facility, std::shared_ptr<EngineShared> shared,
    const std::optional<std::string>& input_device, const std::optional<std::string>& output_device);
