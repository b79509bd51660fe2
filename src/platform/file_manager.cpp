/*
 * Runs xdg-open on the folder and turns a launch failure or nonzero exit into one line of text.
 */
#include "platform/file_manager.h"

#include "platform/process.h"

tl::expected<void, std::string> open_in_file_manager(const std::filesystem::path& folder) {
    ProcessRequest request;
    request.program = "xdg-open";
    request.args = {folder.string()};
    auto result = run_process(request);
    if (!result) return tl::unexpected(result.error());
    if (result->exit_code != 0) {
        std::string text = result->err;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // Keeps only the last line of the error output, after trailing line breaks are stripped;
        // with no output, exit code 4 gives "xdg-open 4".
        if (const std::size_t nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
        if (text.empty()) text = "xdg-open " + std::to_string(result->exit_code);
        return tl::unexpected(text);
    }
    return {};
}
