#include "engine/engine.h"

#include "platform/audio_devices.h"

Engine::Engine(CommandSender cmd_tx, std::unique_ptr<AudioStream> output_stream,
               std::unique_ptr<AudioStream> input_stream, std::optional<std::string> mic_warning,
               std::shared_ptr<std::atomic<bool>> output_lost)
    : cmd_tx_(std::move(cmd_tx)),
      output_stream_(std::move(output_stream)),
      input_stream_(std::move(input_stream)),
      mic_warning_(std::move(mic_warning)),
      output_lost_(output_lost ? std::move(output_lost) : std::make_shared<std::atomic<bool>>(false)) {}

// Members go in reverse order: the input and output streams stop (their callbacks never run again),
// then the sender closes the channel and the worker ends by itself.
Engine::~Engine() = default;
