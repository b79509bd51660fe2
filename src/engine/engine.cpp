#include "engine/engine.h"

#include "platform/audio_devices.h"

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

// Members go in reverse order: the input and output streams stop (their callbacks never run again),
// then the sender closes the channel and the worker ends by itself.
Engine::~Engine() {
    // A take being previewed is read by the output callback: the streams stop before it goes.
    output_stream_.reset();
    input_stream_.reset();
}
