// The App's device lists and the microphone's loss and return: the lists are read again on the
// sound server's hot-plug events and whenever a device combo opens; a microphone that goes away is
// replaced by the system default (or none, saying so) and taken back when it is listed again.

#include <algorithm>
#include <utility>

#include "app/app.h"

namespace {

bool offered(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr const char* FELL_BACK = "마이크 연결이 끊겨서 시스템 기본 마이크로 바꿨어요";
constexpr const char* NO_MIC = "마이크 연결이 끊겼어요: 마이크 없이 계속해요";

}  // namespace

void App::refresh_device_lists() {
    if (!env_.list_devices) return;
    DeviceLists lists = env_.list_devices();
    input_devices = std::move(lists.inputs);
    output_devices = std::move(lists.outputs);
}

void App::watch_input_device() {
    InputDeviceWatch& w = input_watch;
    if (env_.device_changes) {
        const std::uint64_t changes = env_.device_changes();
        if (changes != w.seen_changes) {
            w.seen_changes = changes;
            refresh_device_lists();
            take_back_returned_input();
        }
    }

    if (!engine || !engine->input_lost() || w.loss_handled) return;
    w.loss_handled = true;
    if (w.replaced_after_loss) {
        // The system default went away as well: the song goes on without voice, not retried.
        w.without_mic = true;
        status = NO_MIC;
        shared->mic_level_db.store(-100.0f);
        return;
    }
    if (input_device) w.lost_device = input_device;
    input_device.reset();
    // restart_engine sends the song again at position_s; playing and the settings stay as they are.
    restart_engine();
    if (!engine) {
        status = "마이크 연결이 끊겼어요: " + status.value_or(std::string());
        return;
    }
    w.replaced_after_loss = true;
    w.loss_handled = false;
    w.without_mic = !engine->has_input();
    status = w.without_mic ? NO_MIC : FELL_BACK;
    // Nothing feeds the meter any more: it shows no level rather than the last one heard.
    if (w.without_mic) shared->mic_level_db.store(-100.0f);
}

void App::take_back_returned_input() {
    InputDeviceWatch& w = input_watch;
    if (w.lost_device && !input_device && offered(input_devices, *w.lost_device)) {
        input_device = std::exchange(w.lost_device, std::nullopt);
        const std::string name = *input_device;
        restart_engine();
        if (engine && engine->has_input()) {
            w.without_mic = false;
            status = "마이크가 다시 연결됐어요: " + name;
        }
        return;
    }
    // Running without microphone (none opened, or the one open is dead) on the system default: a
    // device that appears may be the new default.
    if (w.without_mic && !input_device && engine && !input_devices.empty()) {
        restart_engine();
        if (engine && engine->has_input()) {
            w.without_mic = false;
            status = "마이크가 다시 연결됐어요";
        }
    }
}
