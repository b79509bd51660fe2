#include "engine/engine.h"

#include <chrono>

#include "engine/mono_downmix.h"
#include "platform/audio_devices.h"
#include "platform/stream_closer.h"

Engine::Engine(CommandSender cmd_tx, std::unique_ptr<AudioStream> output_stream,
               std::unique_ptr<AudioStream> input_stream, std::optional<std::string> mic_warning,
               std::shared_ptr<std::atomic<bool>> output_lost, std::shared_ptr<RecordTap> record_tap,
               std::shared_ptr<PreviewSlot> preview, std::shared_ptr<std::atomic<bool>> input_lost)
    : cmd_tx_(std::move(cmd_tx)),
      output_stream_(std::move(output_stream)),
      input_stream_(std::move(input_stream)),
      mic_warning_(std::move(mic_warning)),
      output_lost_(output_lost ? std::move(output_lost) : std::make_shared<std::atomic<bool>>(false)),
      input_lost_(input_lost ? std::move(input_lost) : std::make_shared<std::atomic<bool>>(false)),
      record_tap_(std::move(record_tap)),
      preview_(std::move(preview)) {}

unsigned Engine::running_quantum() const {
    return output_stream_ ? output_stream_->running_quantum() : 0;
}

std::optional<StreamLatencies> Engine::stream_latencies() const {
    return output_stream_ ? output_stream_->latencies() : std::nullopt;
}

void Engine::preview(std::shared_ptr<const DecodedTrack> take) {
    if (!preview_) return;
    const std::uint64_t now = preview_->callbacks.load(std::memory_order_acquire);
    // Takes out of the slot for two callbacks are no longer read: the mixer reloads the slot at the
    // start of every callback.
    std::erase_if(retired_takes_, [now](const auto& retired) { return now >= retired.second + 2; });
    if (preview_take_) retired_takes_.emplace_back(std::move(preview_take_), now);
    preview_take_ = std::move(take);
    preview_->track.store(preview_take_.get(), std::memory_order_release);
    preview_->request.fetch_add(1, std::memory_order_acq_rel);
}

bool Engine::previewing() const {
    if (!preview_ || !preview_take_) return false;
    return preview_->finished.load(std::memory_order_acquire) !=
           preview_->request.load(std::memory_order_relaxed);
}

// The streams close on threads of their own and are waited for up to the close bound together; a
// close still running after it keeps the takes the output callback may read. Then the sender
// closes the channel and the worker ends by itself.
Engine::~Engine() {
    const auto deadline = std::chrono::steady_clock::now() + stream_close_bound();
    struct Takes {
        std::shared_ptr<const DecodedTrack> previewed;
        std::vector<std::pair<std::shared_ptr<const DecodedTrack>, std::uint64_t>> retired;
    };
    auto takes = std::make_shared<const Takes>(Takes{std::move(preview_take_), std::move(retired_takes_)});
    const auto output = close_stream_apart(std::move(output_stream_), takes);
    const auto input = close_stream_apart(std::move(input_stream_));
    output->wait_until(deadline);
    input->wait_until(deadline);
}
