// "지연 확인": a chirp through the speakers, found again in what the microphone heard, gives the
// round trip through the room. The audio side is the engine's LatencyProbe; the cross-correlation
// runs on a thread of its own so that no frame waits for it.

#include <cmath>
#include <utility>

#include "app/app.h"
#include "engine/latency_check.h"

namespace {
constexpr const char* NOT_HEARD = "마이크에서 소리를 찾지 못했어요";
// The copy takes half a second after the chirp starts; a check that has not come back by then (no
// input callbacks: the microphone stalled) counts as not heard.
constexpr auto CHECK_BOUND = std::chrono::seconds(3);
}  // namespace

namespace {
// A microphone opened for the check alone gets this long to deliver before the chirp plays.
constexpr auto OPENING_TIME = std::chrono::milliseconds(400);
}  // namespace

void App::start_latency_check() {
    LatencyCheckState& c = latency_check;
    if (c.running()) return;
    // A microphone that is switched off is opened for the check (it stays muted), and closed again
    // after it by follow_microphone.
    if (engine && !engine->has_input() && !shared->mic_on.load()) {
        engine->follow_microphone(true);
        if (engine->has_input()) {
            c.opening_until = std::chrono::steady_clock::now() + OPENING_TIME;
            c.text = "확인 중…";
            return;
        }
    }
    send_latency_request();
}

void App::send_latency_request() {
    LatencyCheckState& c = latency_check;
    c.opening_until.reset();
    if (!engine || !engine->has_input() || !engine->latency_probe()) {
        c.text = NOT_HEARD;
        return;
    }
    c.probe = engine->latency_probe();
    c.request = c.probe->request.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (c.request == 0) c.request = c.probe->request.fetch_add(1, std::memory_order_acq_rel) + 1;
    c.started = std::chrono::steady_clock::now();
    c.text = "확인 중…";
}

void App::update_latency_check(std::chrono::steady_clock::time_point now) {
    LatencyCheckState& c = latency_check;
    if (c.opening_until) {
        if (now >= *c.opening_until) send_latency_request();
        return;
    }
    if (!c.running()) return;
    auto finish = [&](std::optional<double> trip_ms) {
        c.round_trip_ms = trip_ms;
        c.text = trip_ms ? "마이크까지 " + std::to_string(std::lround(*trip_ms)) + " ms" : NOT_HEARD;
        c.request = 0;
        c.probe.reset();
    };
    if (c.analysis.valid()) {
        if (c.analysis.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            finish(c.analysis.get());
        return;
    }
    // The engine was replaced (another device): its probe plays and hears nothing more.
    if (!engine || engine->latency_probe() != c.probe || now - c.started > CHECK_BOUND) {
        finish(std::nullopt);
        return;
    }
    const LatencyProbe& p = *c.probe;
    if (p.captured_request.load(std::memory_order_acquire) != c.request ||
        p.played.load(std::memory_order_acquire) != c.request)
        return;
    // The input thread no longer writes the copy once it is handed over (until the next request).
    c.analysis =
        std::async(std::launch::async, [captured = p.captured, chirp = p.chirp,
                                        start_us = p.capture_start_us.load(std::memory_order_relaxed),
                                        played_us = p.played_at_us.load(std::memory_order_relaxed)] {
            return find_round_trip_ms(captured, start_us, chirp, played_us);
        });
}
