#include "app/app.h"
#include "ytdlp/tool_check.h"

AppEnvironment AppEnvironment::system(std::shared_ptr<Waker> waker, std::vector<std::string> args) {
    AppEnvironment env;
    env.list_devices = [] { return ::list_devices(); };
    env.start_engine = [](std::shared_ptr<EngineShared> shared, const std::optional<std::string>& input,
                          const std::optional<std::string>& output) {
        return ::start_engine(std::move(shared), input, output);
    };
    env.check_tools = [] { return ::check_tools(); };
    env.waker = std::move(waker);
    env.args = std::move(args);
    return env;
}
