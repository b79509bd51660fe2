#include "engine/command_channel.h"

CommandSender::CommandSender(std::shared_ptr<CommandChannel> channel) : channel_(std::move(channel)) {
    if (channel_) channel_->senders.fetch_add(1, std::memory_order_relaxed);
}

CommandSender::~CommandSender() {
    // The release pairs with the receiver's acquire: every command enqueued before is visible to it.
    if (channel_ && channel_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1)
        channel_->closed.store(true, std::memory_order_release);
}

CommandSender::CommandSender(CommandSender&& other) noexcept : channel_(std::move(other.channel_)) {}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
    if (this != &other) {
        CommandSender old(std::move(*this));
        channel_ = std::move(other.channel_);
    }
    return *this;
}

void CommandSender::send(EngineCommand command) {
    // Allocation here (the queue grows) is fine: this is the UI thread, never an audio thread.
    if (!channel_) return;
    try {
        channel_->queue.enqueue(std::move(command));
    } catch (const std::exception&) {
        // Out of memory: the command is dropped, as after the worker has ended.
    }
}

CommandReceiver::Status CommandReceiver::try_receive(EngineCommand& out) {
    if (!channel_) return Status::Closed;
    if (channel_->queue.try_dequeue(out)) return Status::Command;
    if (!channel_->closed.load(std::memory_order_acquire)) return Status::Empty;
    // Closed: look once more, since commands sent just before the close are now visible.
    if (channel_->queue.try_dequeue(out)) return Status::Command;
    return Status::Closed;
}

std::pair<CommandSender, CommandReceiver> make_command_channel() {
    auto channel = std::make_shared<CommandChannel>();
    CommandSender sender(channel);
    return {std::move(sender), CommandReceiver(std::move(channel))};
}
