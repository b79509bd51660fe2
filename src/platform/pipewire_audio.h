#pragma once
// The PipeWire audio facility: one connection to the session's PipeWire daemon (a thread loop of
// its own), the Audio/Source and Audio/Sink nodes listed by their descriptions, and a duplex
// stream: one filter node with two microphone input ports and two speaker output ports whose
// process callback gets the microphone block and fills the output block in the same graph cycle.
// The filter is linked by us to the chosen nodes (its target.object), or to the session's default
// source and sink, following the default when it changes. A chosen node that goes away reaches the
// stream's error callbacks ("장치 연결이 끊겼어요").
//
// Pure helpers (link planning, reading the default metadata) are declared here so they can be
// tested without a daemon.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio_devices.h"

// Frames per graph cycle the duplex stream asks for (node.latency, at the graph's rate).
inline constexpr unsigned PIPEWIRE_DEFAULT_QUANTUM = 128;
// The choices the device settings offer.
inline constexpr unsigned PIPEWIRE_QUANTUM_CHOICES[] = {64, 128, 256, 512};

// The facility, or nothing when no PipeWire daemon answers in this session (or the build has no
// PipeWire). Created on first use on the UI thread, then kept for the process's life.
AudioDeviceFacility* pipewire_audio_facility();

// Which facility the program uses: PipeWire when its daemon answers (and has a sink), SDL for every
// other sound server. TUNEVOX_AUDIO=sdl forces SDL; TUNEVOX_AUDIO=pipewire is the default choice
// spelled out (without a daemon there is nothing to force, and SDL plays). UI thread; decided once.
AudioDeviceFacility& audio_facility();

// The quantum duplex streams built from now on ask for (frames; 0 restores the default). UI thread.
void set_pipewire_quantum(unsigned frames);
unsigned pipewire_quantum();

// A port as the registry describes it.
struct PortInfo {
    std::uint32_t id = 0;
    std::string channel;  // audio.channel: "FL", "FR", "MONO", … (may be empty)
};

// Which peer port each of our two ports (left, right) links to: the peer port of the same channel;
// a peer with one port feeds or takes both of ours; otherwise the peer's ports in order. Each entry
// is (our index 0 or 1, peer port id). Empty when the peer has no ports.
std::vector<std::pair<int, std::uint32_t>> plan_links(const std::vector<PortInfo>& peer_ports);

// The node name in a "default.audio.sink"/"default.audio.source" metadata value ({"name":"…"}), or
// nothing when the value holds none.
std::optional<std::string> default_node_name(std::string_view metadata_value);

// Clamps a stored quantum to the nearest offered choice (ties go to the smaller).
unsigned nearest_quantum_choice(unsigned frames);
