/*
 * Measures how much audio PulseAudio holds for this process's own playback and capture streams,
 * using the server's introspection calls. measure_stream_latencies opens a PulseConnection and
 * waits for it to become ready. In each round it lists sink inputs, then source outputs, and each
 * list is run to its end by probe_once. The callbacks, reached through a Probe, add one reading
 * per uncorked stream of this process to the playback or capture vector. At the end playback is
 * reduced by robust_mean and capture by median.
 */
#include "platform/sound_server_latency.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// A private main loop and context, iterated by hand: nothing here runs on another thread.
struct PulseConnection {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    // Any failure leaves context null, so ready() returns false without touching the loop.
    // PA_CONTEXT_NOAUTOSPAWN keeps a server from being started just for this probe.
    PulseConnection() {
        loop = pa_mainloop_new();
        if (!loop) return;
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "tunevox latency probe");
        context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), "tunevox latency probe", props);
        pa_proplist_free(props);
        if (!context) return;
        // The connect is asynchronous: the context only reaches READY while ready() iterates the
        // loop.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            pa_context_unref(context);
            context = nullptr;
        }
    }
    ~PulseConnection() {
        if (context) {
            // The context is released before the loop it was created on.
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_mainloop_free(loop);
    }
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Iterates until done() or the bound; false at the bound or when the context fails.
    template <class Done>
    bool run_until(Done done, std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return false;
            if (std::chrono::steady_clock::now() >= end) return false;
            // A timeout of 0 makes the iteration non-blocking, so the bound is checked between
            // iterations. The 1 ms sleep keeps the wait from spinning.
            if (pa_mainloop_iterate(loop, 0, nullptr) < 0) return false;
            if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Waits up to one second for the context to become ready.
    bool ready() {
        return context && run_until([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; },
                                    std::chrono::milliseconds(1000));
    }
};

bool is_ours(const pa_proplist* props) {
    // A stream without a process id property is never counted.
    const char* pid = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
    return pid && std::atol(pid) == long(getpid());
}

struct Probe {
    std::vector<double>* values;
    bool done = false;
};

// Called once per sink input, then once more with a nonzero eol, which can also be negative on
// error. That final call sets done, and probe_once's wait ends on it. Example: buffer_usec 20000
// and sink_usec 30000 give a reading of 0.05.
void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* probe = static_cast<Probe*>(userdata);
    if (eol) {
        probe->done = true;
        return;
    }
    if (info && is_ours(info->proplist) && !info->corked)
        probe->values->push_back(double(info->buffer_usec + info->sink_usec) * 1e-6);
}

void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    auto* probe = static_cast<Probe*>(userdata);
    if (eol) {
        probe->done = true;
        return;
    }
    if (info && is_ours(info->proplist) && !info->corked)
        probe->values->push_back(double(info->buffer_usec + info->source_usec) * 1e-6);
}

// start() points the Probe at its vector and issues the request, and a null operation counts as a
// failure. On timeout the operation is cancelled before returning, because the callback holds a
// pointer to the Probe on this stack.
template <class Start>
bool probe_once(PulseConnection& pulse, Start start) {
    Probe probe;
    probe.values = nullptr;  // start() points it at its list
    pa_operation* op = start(&probe);
    if (!op) return false;
    const bool ok = pulse.run_until([&] { return probe.done; }, std::chrono::milliseconds(300));
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}

double median(std::vector<double> v) {
    // Sorts a copy and takes the upper middle, so {1,2,3,4} gives 3. The vector must not be empty;
    // the callers check.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The mean without the readings far from the median (the server now and then reports a stream's
// latency as nearly a second just after it started or moved).
double robust_mean(const std::vector<double>& v) {
    const double m = median(v);
    double sum = 0.0;
    int n = 0;
    for (const double x : v) {
        // Keeps readings within 20 ms of the median. With a median of 0.040, a reading of 0.055 is
        // kept and one of 0.9 is dropped.
        if (std::abs(x - m) <= 0.02) {
            sum += x;
            ++n;
        }
    }
    return n ? sum / n : m;
}

}  // namespace

// Returns nullopt when the context is not ready within a second, or when both requests in one
// round fail. If only one fails, that side simply gets no reading for the round. A side left with
// no readings stays absent, and probes of 0 or less leave both sides absent.
std::optional<StreamLatencies> measure_stream_latencies(int probes) {
    PulseConnection pulse;
    if (!pulse.ready()) return std::nullopt;
    std::vector<double> playback, capture;
    for (int i = 0; i < probes; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::microseconds(9300));  // off the 2.67 ms grid
        const bool ok_out = probe_once(pulse, [&](Probe* probe) {
            probe->values = &playback;
            return pa_context_get_sink_input_info_list(pulse.context, &on_sink_input, probe);
        });
        const bool ok_in = probe_once(pulse, [&](Probe* probe) {
            probe->values = &capture;
            return pa_context_get_source_output_info_list(pulse.context, &on_source_output, probe);
        });
        if (!ok_out && !ok_in) return std::nullopt;
    }
    StreamLatencies latencies;
    if (!playback.empty()) latencies.playback_s = robust_mean(playback);
    if (!capture.empty()) latencies.capture_s = median(capture);
    return latencies;
}
