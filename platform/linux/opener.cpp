/*
 * Runs xdg-open on a target and turns its polled exit status into an empty string or a message.
 */
#include "platform/opener.h"

#include <thread>

namespace lumarel::platform {

DefaultOpener::DefaultOpener(const std::string& target)
    : target_(target), process_({"xdg-open", target}) {}

std::optional<std::string> DefaultOpener::result() {
    auto status = process_.exit_status();
    if (!status) return std::nullopt;
    if (*status == 0) return std::string();
    return "xdg-open could not open " + target_ + " (status " + std::to_string(*status) + ")";
}

std::string open_with_default_app(const std::string& target, std::chrono::milliseconds wait) {
    DefaultOpener opener(target);
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto result = opener.result()) return *result;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running at the deadline counts as success. With a wait of zero the loop body is never
    // entered, so the outcome isn't polled.
    return {};
}

}  // namespace lumarel::platform
