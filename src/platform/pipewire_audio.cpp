/*
 * Plays and records through PipeWire with one filter node per stream, which has two mono float
 * inputs and two outputs and is linked by this code to the chosen or default sink and source. One
 * PipewireConnection, opened on first use and kept for the process's life, mirrors the registry's
 * nodes and ports and the "default" and "settings" metadata. Every node, port or default change
 * calls changed(), which relinks every open stream. PipewireFacility serves that state through the
 * AudioDeviceFacility interface and builds only duplex streams. On the data thread, on_process
 * interleaves the port buffers chunk by chunk for the one shared callback.
 */
#include "platform/pipewire_audio.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/param/latency-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "platform/audio_devices.h"
#include "platform/env_settings.h"

// ---- Pure helpers ---------------------------------------------------------------------------------

std::vector<std::pair<int, std::uint32_t>> plan_links(const std::vector<PortInfo>& peer_ports) {
    // Returns pairs of (our port index, peer port id), with index 0 for left and 1 for right. A
    // single peer port gets both of ours, so a mono device receives or feeds both channels. With
    // several ports, FL and FR win, then a MONO port is used for both.
    if (peer_ports.empty()) return {};
    if (peer_ports.size() == 1) return {{0, peer_ports[0].id}, {1, peer_ports[0].id}};
    const auto find = [&](std::string_view channel) -> const PortInfo* {
        for (const PortInfo& port : peer_ports)
            if (port.channel == channel) return &port;
        return nullptr;
    };
    const PortInfo* left = find("FL");
    const PortInfo* right = find("FR");
    if (left && right) return {{0, left->id}, {1, right->id}};
    if (const PortInfo* mono = find("MONO")) return {{0, mono->id}, {1, mono->id}};
    // No known channels: the first two listed ports are used. For example, ports AUX0, AUX1, AUX2
    // give 0→AUX0 and 1→AUX1.
    return {{0, peer_ports[0].id}, {1, peer_ports[1].id}};
}

// Takes the string value of the "name" key out of a metadata value such as {"name":"speakers"},
// which gives speakers. It searches for the key text instead of parsing the object. A backslash
// takes the next character as it is, and an empty or unterminated string gives nothing.
std::optional<std::string> default_node_name(std::string_view value) {
    const std::size_t key = value.find("\"name\"");
    if (key == std::string_view::npos) return std::nullopt;
    // key + 6 steps past the six characters of "name" with its quotes.
    std::size_t i = value.find(':', key + 6);
    if (i == std::string_view::npos) return std::nullopt;
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i >= value.size() || value[i] != '"') return std::nullopt;
    std::string name;
    for (++i; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') return name.empty() ? std::nullopt : std::optional<std::string>(name);
        if (c == '\\') {
            if (++i >= value.size()) break;
            name += value[i];
        } else {
            name += c;
        }
    }
    return std::nullopt;  // no closing quote
}

// Picks the entry of PIPEWIRE_QUANTUM_CHOICES closest to frames. Only a strictly smaller distance
// replaces best, so a tie keeps the earlier entry. The distance lambda subtracts the smaller value
// from the larger so the unsigned result cannot wrap.
unsigned nearest_quantum_choice(unsigned frames) {
    unsigned best = PIPEWIRE_QUANTUM_CHOICES[0];
    for (const unsigned choice : PIPEWIRE_QUANTUM_CHOICES) {
        const auto distance = [&](unsigned c) { return c > frames ? c - frames : frames - c; };
        if (distance(choice) < distance(best)) best = choice;
    }
    return best;
}

namespace {

// Written by set_pipewire_quantum and read by pipewire_quantum when a stream is built. It has no
// synchronisation, hence the one-thread rule.
unsigned requested_quantum = 0;  // UI thread only; 0: the default

// default_device hands out this id. build_duplex_stream turns it into no name at all, so the
// stream follows default_sink and default_source as they change instead of staying on one node.
constexpr std::uint32_t DEFAULT_DEVICE_ID = 0xffffffffu;  // "follow the session's default"
// Frames one callback handles at a time; a larger cycle is split into pieces of this size.
constexpr std::size_t MAX_CHUNK_FRAMES = 8192;
// Two channels, FL and FR. Each is a separate mono port in each direction, and the three name
// tables below are indexed by the same channel number.
constexpr int PORTS = 2;
constexpr const char* IN_PORT_NAMES[PORTS] = {"input_FL", "input_FR"};
constexpr const char* OUT_PORT_NAMES[PORTS] = {"output_FL", "output_FR"};
constexpr const char* PORT_CHANNELS[PORTS] = {"FL", "FR"};
constexpr const char* LOST_TEXT = "장치 연결이 끊겼어요";

// A missing dictionary or key reads as an empty string, which callers treat as unknown.
std::string dict_get(const spa_dict* props, const char* key) {
    const char* value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? std::string(value) : std::string();
}

// Audio/Duplex counts as both a sink and a source, so such a node is listed as an output device
// and an input device.
bool is_sink_class(const std::string& media_class) {
    return media_class == "Audio/Sink" || media_class == "Audio/Duplex";
}
bool is_source_class(const std::string& media_class) {
    return media_class == "Audio/Source" || media_class == "Audio/Source/Virtual" ||
           media_class == "Audio/Duplex";
}

struct NodeEntry {
    std::string name;         // node.name: stable across restarts; what target.object names
    std::string description;  // node.description: what the user sees
    std::string media_class;
};
// A port as the registry announced it. node is the owner's id parsed from node.id, output is true
// for direction "out", relink matches name to find our own ports, and channel feeds plan_links.
struct PortEntry {
    std::uint32_t node = 0;
    bool output = false;
    std::string name;
    std::string channel;
};

class PipewireDuplexStream;

// One connection to the daemon for the process's life. Every member is touched with the thread
// loop's lock held (its own callbacks run with it held).
class PipewireConnection {
  public:
    // Connects and reads the registry once; nothing when no daemon answers or it has no sink.
    static std::unique_ptr<PipewireConnection> open() {
        pw_init(nullptr, nullptr);
        auto connection = std::unique_ptr<PipewireConnection>(new PipewireConnection);
        if (!connection->connect()) return nullptr;
        return connection;
    }

    // Every callback of this connection and its streams runs on this loop's thread, except
    // on_process, which runs on the data thread. The loop's lock guards the fields below.
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook core_listener{};
    spa_hook registry_listener{};
    // Set when the core reports the daemon gone. From then on devices() returns an error,
    // default_device gives nothing and no stream is built.
    bool failed = false;
    // Sequence number of the last pw_core_sync. on_done sets synced only for a reply with this
    // number, so an older reply cannot end a wait early.
    int pending_sync = -1;
    bool synced = false;

    std::map<std::uint32_t, NodeEntry> nodes;
    std::map<std::uint32_t, PortEntry> ports;
    std::string default_sink, default_source;  // node names from the "default" metadata
    std::uint32_t graph_rate = 48000;          // "clock.rate" of the "settings" metadata
    // One bound metadata object. owner lets the static on_metadata callback, which receives this
    // entry as its data, reach the connection. Entries live on the heap so each spa_hook keeps its
    // address when the vector grows.
    struct Metadata {
        PipewireConnection* owner = nullptr;
        pw_metadata* proxy = nullptr;
        spa_hook listener{};
        bool defaults = false;  // the "default" metadata (else "settings")
    };
    std::vector<std::unique_ptr<Metadata>> metadata;
    // Open streams: create adds each one and its destructor removes it. changed() and lost() walk
    // this list.
    std::vector<PipewireDuplexStream*> streams;
    // Bumped when a sink or source node appears or goes, when a default changes, or when the
    // daemon is lost. device_changes reads it without the loop lock, which is why it is atomic.
    std::atomic<std::uint64_t> generation{1};

    void changed();  // relinks every stream; defined after the stream
    void lost();     // tells every stream its devices are gone; defined after the stream

    // Waits (lock held) until the daemon has answered everything sent so far, or two seconds.
    bool sync() {
        synced = false;
        pending_sync = pw_core_sync(core, PW_ID_CORE, pending_sync);
        // Each timed wait gives up the lock for at most one second and returns early on any loop
        // signal. The loop stops after four waits, or sooner once a reply or a failure arrives.
        for (int i = 0; i < 4 && !synced && !failed; ++i) pw_thread_loop_timed_wait(loop, 1);
        return synced && !failed;
    }

    // Matches by node.name and by the class for the direction, so a Duplex node matches both ways.
    // Several nodes with the same name give the lowest id, since the map is ordered by id.
    std::optional<std::uint32_t> node_by_name(const std::string& name, bool sink) const {
        for (const auto& [id, node] : nodes) {
            if (node.name == name &&
                (sink ? is_sink_class(node.media_class) : is_source_class(node.media_class)))
                return id;
        }
        return std::nullopt;
    }

    // The node's ports of one direction: a sink's inputs, a source's outputs (a virtual source's
    // outputs count as monitor ports; they are what it captures).
    std::vector<PortInfo> ports_of(std::uint32_t node, bool output) const {
        std::vector<PortInfo> list;
        for (const auto& [id, port] : ports) {
            if (port.node == node && port.output == output) list.push_back({id, port.channel});
        }
        return list;
    }

  private:
    PipewireConnection() = default;

    bool connect() {
        loop = pw_thread_loop_new("tunevox-pipewire", nullptr);
        if (!loop) return false;
        // client-rt.conf: the data thread that runs the process callback asks for real-time
        // scheduling (module-rt, through RTKit where the session has it).
        context = pw_context_new(pw_thread_loop_get_loop(loop),
                                 pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        if (!context) return false;
        if (pw_thread_loop_start(loop) != 0) return false;
        // The loop already runs, so callbacks can fire as soon as a connection exists. Taking the
        // lock first holds them back until the listeners below are in place and the syncs are
        // waiting.
        pw_thread_loop_lock(loop);
        core = pw_context_connect(context, nullptr, 0);
        bool ok = core != nullptr;
        if (ok) {
            // The event tables are static because each spa_hook keeps a pointer to its table for
            // as long as the listener is registered. Only the callbacks used are filled in; the
            // rest stay null.
            static const pw_core_events core_events = [] {
                pw_core_events e{};
                e.version = PW_VERSION_CORE_EVENTS;
                e.done = &PipewireConnection::on_done;
                e.error = &PipewireConnection::on_error;
                return e;
            }();
            pw_core_add_listener(core, &core_listener, &core_events, this);
            registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
            static const pw_registry_events registry_events = [] {
                pw_registry_events e{};
                e.version = PW_VERSION_REGISTRY_EVENTS;
                e.global = &PipewireConnection::on_global;
                e.global_remove = &PipewireConnection::on_global_remove;
                return e;
            }();
            pw_registry_add_listener(registry, &registry_listener, &registry_events, this);
            // Twice: the globals, then the metadata bound while reading them.
            ok = sync() && sync();
            // A daemon that offers no sink counts as no connection, so audio_facility falls back
            // to SDL.
            const bool has_sink = std::any_of(nodes.begin(), nodes.end(), [](const auto& n) {
                return is_sink_class(n.second.media_class);
            });
            ok = ok && has_sink;
        }
        pw_thread_loop_unlock(loop);
        // A connection that is not used is left running (never destroyed: cheap, and it avoids
        // tearing down a loop whose callbacks may be in flight).
        return ok;
    }

    static void on_done(void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<PipewireConnection*>(data);
        if (id == PW_ID_CORE && seq == self->pending_sync) {
            self->synced = true;
            pw_thread_loop_signal(self->loop, false);
        }
    }

    static void on_error(void* data, std::uint32_t id, int, int res, const char*) {
        auto* self = static_cast<PipewireConnection*>(data);
        // Only a broken pipe on the core itself ends the connection. Errors reported for other
        // objects are ignored here.
        if (id == PW_ID_CORE && res == -EPIPE) {
            // The daemon went away: every device is lost.
            self->failed = true;
            self->nodes.clear();
            self->ports.clear();
            self->generation.fetch_add(1, std::memory_order_relaxed);
            self->lost();
            pw_thread_loop_signal(self->loop, false);
        }
    }

    // Records each new node and port, and binds the "default" and "settings" metadata. A node or
    // port ends in changed(), so open streams link at once to a device that just appeared.
    // Metadata returns early and affects the links only through later on_metadata calls.
    static void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                          const spa_dict* props) {
        auto* self = static_cast<PipewireConnection*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            NodeEntry node{dict_get(props, PW_KEY_NODE_NAME), dict_get(props, PW_KEY_NODE_DESCRIPTION),
                           dict_get(props, PW_KEY_MEDIA_CLASS)};
            const bool device = is_sink_class(node.media_class) || is_source_class(node.media_class);
            self->nodes[id] = std::move(node);
            // Only device classes bump generation. A stream node, our own included, changes nodes
            // but not the device list.
            if (device) self->generation.fetch_add(1, std::memory_order_relaxed);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            PortEntry port;
            // A missing or non-numeric node.id parses as 0.
            port.node = std::uint32_t(std::strtoul(dict_get(props, PW_KEY_NODE_ID).c_str(), nullptr, 10));
            port.output = dict_get(props, PW_KEY_PORT_DIRECTION) == "out";
            port.name = dict_get(props, PW_KEY_PORT_NAME);
            port.channel = dict_get(props, PW_KEY_AUDIO_CHANNEL);
            self->ports[id] = std::move(port);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
            const std::string name = dict_get(props, PW_KEY_METADATA_NAME);
            if (name != "default" && name != "settings") return;
            auto entry = std::make_unique<Metadata>();
            entry->owner = self;
            entry->defaults = name == "default";
            entry->proxy = static_cast<pw_metadata*>(
                pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            if (!entry->proxy) return;
            static const pw_metadata_events metadata_events = [] {
                pw_metadata_events e{};
                e.version = PW_VERSION_METADATA_EVENTS;
                e.property = &PipewireConnection::on_metadata;
                return e;
            }();
            pw_metadata_add_listener(entry->proxy, &entry->listener, &metadata_events, entry.get());
            self->metadata.push_back(std::move(entry));
            return;
        } else {
            return;
        }
        self->changed();
    }

    // Here an id is either a node or a port. Any other global being removed returns without
    // relinking.
    static void on_global_remove(void* data, std::uint32_t id) {
        auto* self = static_cast<PipewireConnection*>(data);
        if (auto node = self->nodes.find(id); node != self->nodes.end()) {
            const bool device =
                is_sink_class(node->second.media_class) || is_source_class(node->second.media_class);
            self->nodes.erase(node);
            if (device) self->generation.fetch_add(1, std::memory_order_relaxed);
        } else if (!self->ports.erase(id)) {
            return;
        }
        self->changed();
    }

    // Only keys on the core subject matter. A null key means the whole metadata object was
    // cleared, so both defaults are forgotten. Every change to a default bumps generation and
    // relinks, so streams that follow the default move to the new node.
    static int on_metadata(void* data, std::uint32_t subject, const char* key, const char*,
                           const char* value) {
        auto* entry = static_cast<Metadata*>(data);
        PipewireConnection* self = entry->owner;
        if (subject != PW_ID_CORE) return 0;
        if (entry->defaults) {
            // A null value means the key was removed, which clears that default.
            const std::optional<std::string> name = value ? default_node_name(value) : std::nullopt;
            if (key == nullptr) {
                self->default_sink.clear();
                self->default_source.clear();
            } else if (std::strcmp(key, "default.audio.sink") == 0) {
                self->default_sink = name.value_or(std::string());
            } else if (std::strcmp(key, "default.audio.source") == 0) {
                self->default_source = name.value_or(std::string());
            } else {
                return 0;
            }
            self->generation.fetch_add(1, std::memory_order_relaxed);
            self->changed();
        } else if (key && value && std::strcmp(key, "clock.rate") == 0) {
            const unsigned long rate = std::strtoul(value, nullptr, 10);
            // A clock.rate that does not parse (0) or lies outside 8000–384000 is ignored and the
            // previous rate stays. The rate is used only by default_config.
            if (rate >= 8000 && rate <= 384000) self->graph_rate = std::uint32_t(rate);
        }
        return 0;
    }
};

// Opened on the first call. A failed open stays null from then on, so a daemon started later is
// not picked up.
PipewireConnection* connection_or_null() {
    static PipewireConnection* connection = PipewireConnection::open().release();  // never destroyed
    return connection;
}

// Latency a port reports for the nodes beyond it, as fractions of a cycle, samples and nanoseconds.
struct PortLatency {
    std::atomic<float> quanta{0.0f};
    std::atomic<std::uint32_t> samples{0};
    std::atomic<std::uint64_t> ns{0};
    // Example: 0.5 quanta at a quantum of 1024 and a rate of 48000, plus 256 samples and 1 000 000
    // ns, gives (512 + 256) / 48000 + 0.001 = 0.017 s. The fields are atomic because on_param
    // writes them on the loop thread while latencies() reads them anywhere.
    double seconds(double quantum_frames, double rate) const {
        return (double(quanta.load()) * quantum_frames + double(samples.load())) / rate +
               double(ns.load()) * 1e-9;
    }
};

// Lives in the per-port user data that pw_filter_add_port allocates with sizeof(PortData). The
// same pointer is the port's handle for pw_filter_get_dsp_buffer and what on_param receives, so it
// tells which channel and direction a latency report is for.
struct PortData {
    int index = 0;
    bool input = false;
};

// build_duplex_stream constructs it and calls create under the lock. start then waits for the
// node's id and links it. on_state and on_param run on the loop thread, and on_process runs on the
// data thread.
class PipewireDuplexStream final : public AudioStream {
  public:
    PipewireDuplexStream(PipewireConnection& pw, std::optional<std::string> source_name,
                         std::optional<std::string> sink_name, bool want_input, std::uint32_t rate,
                         DuplexCallback on_data, StreamErrorCallback on_output_error,
                         StreamErrorCallback on_input_error)
        : pw_(pw),
          source_name_(std::move(source_name)),
          sink_name_(std::move(sink_name)),
          want_input_(want_input),
          rate_(rate),
          on_data_(std::move(on_data)),
          on_output_error_(std::move(on_output_error)),
          on_input_error_(std::move(on_input_error)),
          mic_scratch_(MAX_CHUNK_FRAMES * PORTS, 0.0f),
          out_scratch_(MAX_CHUNK_FRAMES * PORTS, 0.0f) {}

    ~PipewireDuplexStream() override {
        pw_thread_loop_lock(pw_.loop);
        // The stream is removed from streams first, under the lock, so no later changed() or
        // lost() call reaches a stream being torn down.
        std::erase(pw_.streams, this);
        for (Link& link : links_) pw_proxy_destroy(link.proxy);
        links_.clear();
        // Disconnects the node; the data thread has left the process callback when this returns.
        if (filter_) pw_filter_destroy(filter_);
        pw_thread_loop_unlock(pw_.loop);
    }

    // Loop lock held. Builds the filter node and its four ports and connects it.
    tl::expected<void, std::string> create(unsigned quantum) {
        // For example "256/48000" asks the graph for a 256-frame cycle, and node.rate "1/48000"
        // asks for that rate.
        const std::string latency = std::to_string(quantum) + "/" + std::to_string(rate_);
        const std::string node_rate = "1/" + std::to_string(rate_);
        pw_properties* props =
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex", PW_KEY_MEDIA_ROLE,
                              "Music", PW_KEY_MEDIA_CLASS, "Stream/Output/Audio", PW_KEY_NODE_NAME, "tunevox",
                              PW_KEY_NODE_DESCRIPTION, "tunevox", PW_KEY_APP_NAME, "tunevox",
                              PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_RATE, node_rate.c_str(),
                              // We link the node ourselves (below), to the chosen nodes or the defaults.
                              PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr);
        if (sink_name_) pw_properties_set(props, PW_KEY_TARGET_OBJECT, sink_name_->c_str());
        static const pw_filter_events events = [] {
            pw_filter_events e{};
            e.version = PW_VERSION_FILTER_EVENTS;
            e.state_changed = &PipewireDuplexStream::on_state;
            e.param_changed = &PipewireDuplexStream::on_param;
            e.process = &PipewireDuplexStream::on_process;
            return e;
        }();
        filter_ = pw_filter_new(pw_.core, "tunevox", props);
        if (!filter_) return tl::unexpected(std::string("PipeWire 노드를 만들 수 없어요"));
        pw_filter_add_listener(filter_, &listener_, &events, this);
        // Each channel gets one input port and one output port. The PortData filled in here tells
        // later callbacks the channel and direction, and the pointers are kept in in_ports_ and
        // out_ports_ for on_process.
        for (int c = 0; c < PORTS; ++c) {
            for (const bool input : {true, false}) {
                pw_properties* port_props =
                    pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                      input ? IN_PORT_NAMES[c] : OUT_PORT_NAMES[c], PW_KEY_AUDIO_CHANNEL,
                                      PORT_CHANNELS[c], nullptr);
                auto* data = static_cast<PortData*>(pw_filter_add_port(
                    filter_, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                    PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(PortData), port_props, nullptr, 0));
                if (!data) return tl::unexpected(std::string("PipeWire 포트를 만들 수 없어요"));
                data->index = c;
                data->input = input;
                (input ? in_ports_ : out_ports_)[c] = data;
            }
        }
        // RT_PROCESS makes on_process run on the data thread rather than the loop thread, which is
        // why it takes no lock and allocates nothing.
        if (pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0)
            return tl::unexpected(std::string("PipeWire 노드를 연결할 수 없어요"));
        // The stream is registered only after a successful connect. A failed create returns
        // without it, and the destructor's erase then finds nothing.
        pw_.streams.push_back(this);
        return {};
    }

    tl::expected<void, std::string> start() override {
        pw_thread_loop_lock(pw_.loop);
        // The node is registered (and can be linked) once it has left the connecting state.
        for (int i = 0; i < 4 && !node_ready() && !error_; ++i) pw_thread_loop_timed_wait(pw_.loop, 1);
        tl::expected<void, std::string> result;
        if (error_)
            result = tl::unexpected(*error_);
        else if (!node_ready())
            result = tl::unexpected(std::string("PipeWire가 응답하지 않아요"));
        else
            relink();
        pw_thread_loop_unlock(pw_.loop);
        return result;
    }

    unsigned running_quantum() const override { return quantum_.load(std::memory_order_relaxed); }

    std::optional<StreamLatencies> latencies() const override {
        const unsigned quantum = quantum_.load(std::memory_order_relaxed);
        const std::uint32_t rate = graph_rate_.load(std::memory_order_relaxed);
        // Returns nothing until on_process has run once and stored the quantum and the rate.
        if (quantum == 0 || rate == 0) return std::nullopt;
        // A frame made in this cycle goes to the driver at the end of it and leaves the device after
        // the driver's own delay and what the nodes beyond our output report. The microphone block
        // of a cycle was captured during the cycle before, which the record tap already counts (the
        // block's length); beyond it only what the nodes before our input report. The recorder
        // counts half a buffer less than the playback figure (its model of a stream buffer's mean
        // fill), so half a cycle is added here.
        const double q = double(quantum), r = double(rate);
        StreamLatencies latencies;
        // Example with quantum 256, rate 48000, no driver delay and no reported latency: playback
        // is 256 / 96000 ≈ 2.7 ms and capture is 0.
        latencies.playback_s = q / (2.0 * r) + double(driver_delay_.load(std::memory_order_relaxed)) / r +
                               playback_latency_.seconds(q, r);
        latencies.capture_s = capture_latency_.seconds(q, r);
        return latencies;
    }

    // Loop lock held: links the node to the nodes it should play to and hear from now, and
    // reports a chosen node that went away.
    void relink() {
        if (!filter_) return;
        // Until the node is registered its id is invalid and nothing can be linked. start() and
        // on_state call this again later.
        const std::uint32_t self = pw_filter_get_node_id(filter_);
        if (self == SPA_ID_INVALID) return;
        // Our port ids are found by name among our node's registry ports. A value of 0 marks a
        // port not announced yet and is skipped when links are planned.
        std::uint32_t ours_in[PORTS] = {0, 0}, ours_out[PORTS] = {0, 0};
        for (const auto& [id, port] : pw_.ports) {
            if (port.node != self) continue;
            for (int c = 0; c < PORTS; ++c) {
                if (port.name == IN_PORT_NAMES[c]) ours_in[c] = id;
                if (port.name == OUT_PORT_NAMES[c]) ours_out[c] = id;
            }
        }

        // (output port, input port) pairs wanted now.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> wanted;
        // A named sink is followed by its name, so a device that goes away and comes back with a
        // new id is linked again. Without a name, the current default is used.
        const std::string& sink = sink_name_ ? *sink_name_ : pw_.default_sink;
        const std::optional<std::uint32_t> sink_node =
            sink.empty() ? std::nullopt : pw_.node_by_name(sink, true);
        if (sink_node) {
            sink_seen_ = true;
            for (const auto& [ours, peer] : plan_links(pw_.ports_of(*sink_node, false)))
                if (ours_out[ours]) wanted.emplace_back(ours_out[ours], peer);
        } else if (sink_name_ && sink_seen_ && !output_lost_) {
            output_lost_ = true;
            if (on_output_error_) on_output_error_(LOST_TEXT);
        }
        bool mic = false;
        if (want_input_) {
            const std::string& source = source_name_ ? *source_name_ : pw_.default_source;
            const std::optional<std::uint32_t> source_node =
                source.empty() ? std::nullopt : pw_.node_by_name(source, false);
            if (source_node) {
                source_seen_ = true;
                // A source's ports are its outputs. mic becomes true even while our input port ids
                // are still unknown.
                for (const auto& [ours, peer] : plan_links(pw_.ports_of(*source_node, true))) {
                    if (ours_in[ours]) wanted.emplace_back(peer, ours_in[ours]);
                    mic = true;
                }
            } else if (source_name_ && source_seen_ && !input_lost_) {
                input_lost_ = true;
                if (on_input_error_) on_input_error_(LOST_TEXT);
            }
        }
        // on_process reads this to decide between copying the input ports and passing an empty
        // microphone span.
        mic_linked_.store(mic, std::memory_order_relaxed);

        // Links that are no longer wanted are destroyed first, and then only the missing pairs are
        // created. An unchanged graph therefore keeps its links without a gap.
        std::erase_if(links_, [&](Link& link) {
            const bool keep =
                std::find(wanted.begin(), wanted.end(), std::pair(link.output, link.input)) != wanted.end();
            if (!keep) pw_proxy_destroy(link.proxy);
            return !keep;
        });
        for (const auto& pair : wanted) {
            const auto output = pair.first;
            const auto input = pair.second;
            const bool have = std::any_of(links_.begin(), links_.end(), [&](const Link& link) {
                return link.output == output && link.input == input;
            });
            if (have) continue;
            const auto out_port = pw_.ports.find(output);
            const auto in_port = pw_.ports.find(input);
            if (out_port == pw_.ports.end() || in_port == pw_.ports.end()) continue;
            pw_properties* props = pw_properties_new(nullptr, nullptr);
            pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", out_port->second.node);
            pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", output);
            pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", in_port->second.node);
            pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", input);
            // With linger off, the daemon removes the link when our proxy or our connection goes
            // away.
            pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
            auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
                pw_.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
            // The properties were sent along with the request, so they are freed right away. A
            // null proxy leaves the pair missing, and the next relink tries it again.
            pw_properties_free(props);
            if (proxy) links_.push_back({output, input, proxy});
        }
    }

    // Loop lock held: the daemon went away; the output (and with it the microphone) is lost.
    void connection_lost() {
        mic_linked_.store(false, std::memory_order_relaxed);
        if (!output_lost_) {
            output_lost_ = true;
            if (on_output_error_) on_output_error_("PipeWire 연결이 끊겼어요");
        }
    }

  private:
    struct Link {
        std::uint32_t output = 0;
        std::uint32_t input = 0;
        pw_proxy* proxy = nullptr;
    };

    bool node_ready() const { return filter_ && pw_filter_get_node_id(filter_) != SPA_ID_INVALID; }

    // An error state is stored in error_ for start() and reported as an output error. PAUSED or
    // STREAMING means the node id exists, so links are made. The signal wakes start()'s wait in
    // every case.
    static void on_state(void* data, pw_filter_state, pw_filter_state state, const char* error) {
        auto* self = static_cast<PipewireDuplexStream*>(data);
        if (state == PW_FILTER_STATE_ERROR) {
            self->error_ = std::string("PipeWire 오류: ") + (error ? error : "?");
            if (self->on_output_error_) self->on_output_error_(*self->error_);
        } else if (state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING) {
            self->relink();
        }
        pw_thread_loop_signal(self->pw_.loop, false);
    }

    static void on_param(void* data, void* port_data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PipewireDuplexStream*>(data);
        if (!port_data || id != SPA_PARAM_Latency || !param) return;
        const auto* port = static_cast<const PortData*>(port_data);
        spa_latency_info info;
        if (spa_latency_parse(param, &info) < 0) return;
        // An output port hears how late the nodes after it play (their input latency); an input
        // port how late the nodes before it captured (their output latency).
        PortLatency* target = nullptr;
        if (!port->input && info.direction == SPA_DIRECTION_INPUT) target = &self->playback_latency_;
        if (port->input && info.direction == SPA_DIRECTION_OUTPUT) target = &self->capture_latency_;
        // Only channel 0's ports are read, so one figure stands for both channels. The minimum of
        // each reported range is stored.
        if (!target || port->index != 0) return;
        target->quanta.store(info.min_quantum);
        target->samples.store(info.min_rate);
        target->ns.store(info.min_ns);
    }

    // Real-time: no allocation, no locks.
    static void on_process(void* data, spa_io_position* position) {
        auto* self = static_cast<PipewireDuplexStream*>(data);
        if (!position) return;
        // clock.duration is this cycle's size in frames. It and the clock rate are published for
        // running_quantum and latencies.
        const std::size_t n = std::size_t(position->clock.duration);
        if (n == 0) return;
        self->quantum_.store(unsigned(n), std::memory_order_relaxed);
        if (position->clock.rate.denom)
            self->graph_rate_.store(position->clock.rate.denom, std::memory_order_relaxed);
        self->driver_delay_.store(position->clock.delay > 0 ? std::uint64_t(position->clock.delay) : 0,
                                  std::memory_order_relaxed);
        const float* in[PORTS];
        float* out[PORTS];
        for (int c = 0; c < PORTS; ++c) {
            // The call returns null when a port has no buffer this cycle. A null input reads as
            // silence and a null output is skipped.
            in[c] = static_cast<const float*>(pw_filter_get_dsp_buffer(self->in_ports_[c], uint32_t(n)));
            out[c] = static_cast<float*>(pw_filter_get_dsp_buffer(self->out_ports_[c], uint32_t(n)));
        }
        const bool mic = self->mic_linked_.load(std::memory_order_relaxed);
        // A cycle longer than the scratch buffers is handed over in pieces. For example, 20000
        // frames go as 8192, 8192 and 3616.
        for (std::size_t start = 0; start < n; start += MAX_CHUNK_FRAMES) {
            const std::size_t frames = std::min(MAX_CHUNK_FRAMES, n - start);
            float* mic_block = self->mic_scratch_.data();
            if (mic) {
                for (std::size_t f = 0; f < frames; ++f)
                    for (int c = 0; c < PORTS; ++c)
                        mic_block[f * PORTS + c] = in[c] ? in[c][start + f] : 0.0f;
            }
            std::span<float> block(self->out_scratch_.data(), frames * PORTS);
            // Without a linked microphone the input span is empty. The callback fills block with
            // interleaved stereo, which is then split back into the two output ports.
            self->on_data_(std::span<const float>(mic_block, mic ? frames * PORTS : 0), PORTS, block);
            for (int c = 0; c < PORTS; ++c) {
                if (!out[c]) continue;
                for (std::size_t f = 0; f < frames; ++f) out[c][start + f] = block[f * PORTS + c];
            }
        }
    }

    PipewireConnection& pw_;
    std::optional<std::string> source_name_;  // absent: the session's default
    // Absent means the session's default sink.
    std::optional<std::string> sink_name_;
    // When false, no input links are made even if a default source exists.
    bool want_input_;
    // The requested rate, sent as node.latency and node.rate. The rate actually running comes from
    // the clock into graph_rate_.
    std::uint32_t rate_;
    DuplexCallback on_data_;
    StreamErrorCallback on_output_error_;
    StreamErrorCallback on_input_error_;
    std::vector<float> mic_scratch_;  // interleaved microphone frames of one chunk
    std::vector<float> out_scratch_;  // interleaved output frames of one chunk
    pw_filter* filter_ = nullptr;
    spa_hook listener_{};
    PortData* in_ports_[PORTS] = {nullptr, nullptr};
    PortData* out_ports_[PORTS] = {nullptr, nullptr};
    // Loop thread.
    std::vector<Link> links_;
    std::optional<std::string> error_;
    // Set once the named device has been found, so a device that is missing from the start is
    // never reported as lost.
    bool sink_seen_ = false, source_seen_ = false;
    bool output_lost_ = false, input_lost_ = false;
    // Written by the loop thread or the data thread, read anywhere.
    std::atomic<bool> mic_linked_{false};
    std::atomic<unsigned> quantum_{0};
    std::atomic<std::uint32_t> graph_rate_{0};
    std::atomic<std::uint64_t> driver_delay_{0};
    PortLatency playback_latency_, capture_latency_;
};

void PipewireConnection::changed() {
    for (PipewireDuplexStream* stream : streams) stream->relink();
}

void PipewireConnection::lost() {
    for (PipewireDuplexStream* stream : streams) stream->connection_lost();
}

class PipewireFacility final : public AudioDeviceFacility {
  public:
    explicit PipewireFacility(PipewireConnection& pw) : pw_(pw) {}

    // Device ids are registry node ids, valid only while the node exists. build_duplex_stream
    // turns them back into names.
    tl::expected<std::vector<AudioDevice>, std::string> devices() override {
        std::vector<AudioDevice> list;
        pw_thread_loop_lock(pw_.loop);
        const bool failed = pw_.failed;
        for (const auto& [id, node] : pw_.nodes) {
            const bool sink = is_sink_class(node.media_class);
            const bool source = is_source_class(node.media_class);
            if (!sink && !source) continue;
            AudioDevice device;
            device.id = id;
            device.supports_output = sink;
            device.supports_input = source;
            if (!node.description.empty())
                device.name = node.description;
            else if (!node.name.empty())
                device.name = node.name;
            list.push_back(std::move(device));
        }
        pw_thread_loop_unlock(pw_.loop);
        if (failed) return tl::unexpected(std::string("PipeWire 연결이 끊겼어요"));
        return list;
    }

    std::optional<AudioDevice> default_device(StreamDirection direction) override {
        const bool input = direction == StreamDirection::Input;
        pw_thread_loop_lock(pw_.loop);
        std::optional<AudioDevice> result;
        const std::string& name = input ? pw_.default_source : pw_.default_sink;
        std::optional<std::uint32_t> node = name.empty() ? std::nullopt : pw_.node_by_name(name, !input);
        if (!node) {
            // No default named (yet): the first node of the direction, if there is one.
            for (const auto& [id, entry] : pw_.nodes)
                if (input ? is_source_class(entry.media_class) : is_sink_class(entry.media_class)) {
                    node = id;
                    break;
                }
        }
        if (node && !pw_.failed) {
            AudioDevice device;
            // This id means "follow the default", not this node, so a stream built from it moves
            // when the default changes. The name shown is that of the current default.
            device.id = DEFAULT_DEVICE_ID;
            device.supports_input = input;
            device.supports_output = !input;
            device.name = pw_.nodes[*node].description;
            result = std::move(device);
        }
        pw_thread_loop_unlock(pw_.loop);
        return result;
    }

    tl::expected<StreamConfig, std::string> default_config(const AudioDevice&, StreamDirection) override {
        pw_thread_loop_lock(pw_.loop);
        const std::uint32_t rate = pw_.graph_rate;
        pw_thread_loop_unlock(pw_.loop);
        // The filter's ports are mono float at the graph's rate; we present them as a stereo pair.
        return StreamConfig{SampleFormat::F32, PORTS, rate};
    }

    // Only duplex streams are built here; supports_duplex tells callers to use build_duplex_stream
    // instead.
    tl::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
        const AudioDevice&, const StreamConfig&, OutputCallback, StreamErrorCallback) override {
        return tl::unexpected(std::string("PipeWire에서는 양방향 스트림만 열어요"));
    }
    tl::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(const AudioDevice&,
                                                                               const StreamConfig&,
                                                                               InputCallback,
                                                                               StreamErrorCallback) override {
        return tl::unexpected(std::string("PipeWire에서는 양방향 스트림만 열어요"));
    }

    bool supports_duplex() const override { return true; }

    tl::expected<std::unique_ptr<AudioStream>, std::string> build_duplex_stream(
        const std::optional<AudioDevice>& input, const AudioDevice& output, const StreamConfig& output_config,
        DuplexCallback on_data, StreamErrorCallback on_output_error,
        StreamErrorCallback on_input_error) override {
        pw_thread_loop_lock(pw_.loop);
        // Nodes are kept by name: ids change when a device comes back.
        const auto name_of =
            [&](const AudioDevice& device) -> tl::expected<std::optional<std::string>, std::string> {
            if (device.id == DEFAULT_DEVICE_ID) return std::optional<std::string>{};
            const auto node = pw_.nodes.find(device.id);
            if (node == pw_.nodes.end()) return tl::unexpected(std::string("장치가 사라졌어요"));
            return std::optional<std::string>(node->second.name);
        };
        tl::expected<std::unique_ptr<AudioStream>, std::string> result =
            tl::unexpected(std::string("PipeWire 연결이 끊겼어요"));
        auto sink = name_of(output);
        // With no input device the value is empty, so the stream is built with no source name and
        // with want_input false.
        auto source = input ? name_of(*input) : tl::expected<std::optional<std::string>, std::string>{};
        if (pw_.failed) {
            // result says so
        } else if (!sink) {
            result = tl::unexpected(sink.error());
        } else if (!source) {
            result = tl::unexpected(source.error());
        } else {
            const unsigned quantum = pipewire_quantum();
            auto stream = std::make_unique<PipewireDuplexStream>(
                pw_, std::move(*source), std::move(*sink), input.has_value(), output_config.rate_hz,
                std::move(on_data), std::move(on_output_error), std::move(on_input_error));
            if (auto created = stream->create(quantum); !created)
                result = tl::unexpected(created.error());
            else
                result = std::unique_ptr<AudioStream>(std::move(stream));
        }
        pw_thread_loop_unlock(pw_.loop);
        return result;
    }

    std::uint64_t device_changes() const override {
        return pw_.generation.load(std::memory_order_relaxed);
    }

  private:
    PipewireConnection& pw_;
};

}  // namespace

// A failed connection gives null, and audio_facility then uses SDL.
AudioDeviceFacility* pipewire_audio_facility() {
    static PipewireFacility* facility = [] {
        PipewireConnection* connection = connection_or_null();
        return connection ? new PipewireFacility(*connection) : nullptr;  // never destroyed
    }();
    return facility;
}

// Chosen on the first call and kept: TUNEVOX_AUDIO=sdl forces SDL; otherwise PipeWire is used when
// a daemon with a sink answered, and SDL when it did not.
AudioDeviceFacility& audio_facility() {
    static AudioDeviceFacility* chosen = [] {
        const std::optional<std::string> forced = env_setting("TUNEVOX_AUDIO");
        if (forced == std::optional<std::string>("sdl")) return &sdl_audio_facility();
        AudioDeviceFacility* pipewire = pipewire_audio_facility();
        return pipewire ? pipewire : &sdl_audio_facility();
    }();
    return *chosen;
}

// Takes effect for streams built afterwards; 0 goes back to PIPEWIRE_DEFAULT_QUANTUM. The value is
// not checked against PIPEWIRE_QUANTUM_CHOICES here.
void set_pipewire_quantum(unsigned frames) {
    requested_quantum = frames;
}

unsigned pipewire_quantum() {
    return requested_quantum ? requested_quantum : PIPEWIRE_DEFAULT_QUANTUM;
}
