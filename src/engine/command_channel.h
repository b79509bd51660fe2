#pragma once
// The EngineCommand channel: unbounded, multi-producer, lock-free. The UI thread sends through
// CommandSender (engine.h); the engine worker receives through CommandReceiver without waiting.
// Once the last sender is gone the channel counts as closed, but the receiver still gets every
// command sent before that, in order.

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <cstddef>
#include <utility>

#include "engine/engine.h"

struct CommandChannel {
    moodycamel::ConcurrentQueue<EngineCommand> queue;
    std::atomic<std::size_t> senders{0};
    // Set (release) when the sender count drops to zero, after that sender's last enqueue.
    std::atomic<bool> closed{false};
};

class CommandReceiver {
  public:
    enum class Status { Command, Empty, Closed };

    CommandReceiver() = default;
    explicit CommandReceiver(std::shared_ptr<CommandChannel> channel) : channel_(std::move(channel)) {}
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
    CommandReceiver(const CommandReceiver&) = delete;
    CommandReceiver& operator=(const CommandReceiver&) = delete;

    // Worker thread. Never waits. Command: out holds the next command. Empty: nothing queued now.
    // Closed: nothing queued and no sender left, so nothing will ever come.
    Status try_receive(EngineCommand& out);

  private:
    std::shared_ptr<CommandChannel> channel_;
};

// A new channel with one sender and its receiver.
std::pair<CommandSender, CommandReceiver> make_command_channel();
