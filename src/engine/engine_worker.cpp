#include "engine/engine_worker.h"

#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace {
constexpr auto FLUSH_TIMEOUT = std::chrono::milliseconds(300);
constexpr auto FLUSH_POLL = std::chrono::milliseconds(1);
constexpr auto IDLE_SLEEP = std::chrono::milliseconds(2);
}  // namespace

EngineWorker::EngineWorker(CommandReceiver commands_in, MusicProducer music_in,
                           std::shared_ptr<EngineShared> shared_in, std::uint32_t device_rate_hz)
    : commands(std::move(commands_in)),
      music(std::move(music_in)),
      shared(std::move(shared_in)),
      device_rate(device_rate_hz),
      scratch(2 * WORKER_BLOCK, 0.0f) {}

void EngineWorker::run() {
    EngineCommand command;
    for (;;) {
        switch (commands.try_receive(command)) {
            case CommandReceiver::Status::Closed:
                return;
            case CommandReceiver::Status::Command:
                handle(std::move(command));
                continue;
            case CommandReceiver::Status::Empty:
                break;
        }
        if (!render_step()) std::this_thread::sleep_for(IDLE_SLEEP);
    }
}

void EngineWorker::flush() {
    // Waits until the mixer has emptied the ring after this request, or gives up after 300 ms (the
    // device may have stopped calling back) and goes on regardless.
    const std::uint32_t old = shared->increment_flush_request();
    const auto deadline = std::chrono::steady_clock::now() + FLUSH_TIMEOUT;
    while (shared->flush_ack.load() != old + 1) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(FLUSH_POLL);
    }
}

void EngineWorker::handle(EngineCommand command) {
    flush();
    if (auto* load = std::get_if<LoadCommand>(&command)) {
        if (!load->track) return;  // nothing to play; keep the current track
        try {
            auto next = std::make_unique<Stretcher>(load->track);
            next->seek(load->start_s);
            // The old Stretcher and track handle are released here, on the worker thread.
            stretcher = std::move(next);
            track = std::move(load->track);
        } catch (const std::exception&) {
            // Out of memory for the new track's buffers: the old track stays.
        }
    } else if (auto* seek = std::get_if<SeekCommand>(&command)) {
        if (stretcher) stretcher->seek(seek->position_s);
    }
}

bool EngineWorker::render_step() {
    // Real-time: no allocation, no locks.
    if (!stretcher) return false;
    EngineShared& s = *shared;
    const float speed = s.speed.load();
    const float tempo = s.tempo.load();
    const float key = s.key.load();
    const bool playing = s.playing.load();

    bool productive = false;
    if (playing && music.free_slots() >= WORKER_BLOCK) {
        stretcher->set_vocal_reduction(s.vocal_reduction.load());
        stretcher->process(scratch.data(), WORKER_BLOCK, speed, tempo, key, device_rate);
        for (std::size_t i = 0; i < WORKER_BLOCK; ++i) {
            // With WORKER_BLOCK free slots nothing is refused; a refused frame would be dropped.
            (void)music.push(StereoFrame{scratch[2 * i], scratch[2 * i + 1]});
        }
        productive = true;
    }

    // Position of what is heard now: the source frame of the next rendered frame, minus the
    // frames still queued in the ring converted back to source seconds.
    const double next_source_frame =
        stretcher->anchor() - std::fmax(stretcher->buffered_frames(), 0.0) / stretcher->stretch();
    const double track_rate = double(track->sample_rate);
    const double queued = double(music.capacity() - music.free_slots());
    double p = next_source_frame / track_rate - queued * double(speed) * double(tempo) / double(device_rate);
    p = std::fmax(p, 0.0);
    s.position_s.store(float(p));

    if (p >= double(track->frames()) / track_rate && s.playing.load()) {
        s.playing.store(false);
        s.ended.store(true);
    }
    return productive;
}

void run_worker(CommandReceiver commands, MusicProducer music, std::shared_ptr<EngineShared> shared,
                std::uint32_t device_rate) {
    EngineWorker worker(std::move(commands), std::move(music), std::move(shared), device_rate);
    worker.run();
}

tl::expected<void, std::string> start_worker_thread(CommandReceiver commands, MusicProducer music,
                                                    std::shared_ptr<EngineShared> shared,
                                                    std::uint32_t device_rate) {
    try {
        std::thread(run_worker, std::move(commands), std::move(music), std::move(shared), device_rate)
            .detach();
    } catch (const std::system_error& e) {
        return tl::make_unexpected(std::string("엔진 스레드 시작 실패: ") + e.what());
    }
    return {};
}
