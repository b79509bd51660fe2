#pragma once
// The JobEvent channel: unbounded, many senders (every job thread and the App), one receiver (the
// App on the UI thread). A small mutex + condition-variable queue; no audio thread ever touches it.
// A send after the receiver is gone fails and the event is dropped.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

template <class T>
class Channel {
public:
    class Sender;
    class Receiver;
    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }

    class Sender {
    public:
        explicit Sender(std::shared_ptr<typename Channel::State> s) : state_(std::move(s)) {}
        // Any thread. Returns false (and drops the value) when the receiver is gone.
        bool send(T value) const {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return false;
            state_->queue.push_back(std::move(value));
            return true;
        }

    private:
        std::shared_ptr<typename Channel::State> state_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<typename Channel::State> s) : state_(std::move(s)) {}
        ~Receiver() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->queue.clear();
        }
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;

        // Receiving thread only. Takes the oldest value without waiting.
        std::optional<T> try_recv() {
            std::lock_guard lock(state_->mutex);
            if (state_->queue.empty()) return std::nullopt;
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }

    private:
        std::shared_ptr<typename Channel::State> state_;
    };

private:
    struct State {
        std::mutex mutex;
        std::deque<T> queue;
        bool receiver_gone = false;
    };
};
