// Helpers for the tests that drive the real window: turning the main loop, running page script
// through the view, snapshots, and shell lines for xdotool.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace lumarel::gui {

using json = nlohmann::ordered_json;

void write(const std::filesystem::path& p, const std::string& text);

// Turns the main loop until `pred` holds; false after `seconds`.
bool pump_until(const std::function<bool()>& pred, double seconds = 20);
void pump_for(double seconds);

// Runs `body` as the body of an async function in the page and answers its value (through
// JSON). Throws std::runtime_error when the script fails or takes longer than `timeout`.
json page_value(WebKitWebView* view, const std::string& body, double timeout = 60);

// A PNG of the visible part of the view; false when it could not be taken.
bool snapshot(WebKitWebView* view, const std::filesystem::path& out);

// Output of a shell command line (the tests' own fixed commands only).
std::string sh(const std::string& cmd);
// `s` quoted for the shell.
std::string quoted(const std::string& s);

}  // namespace lumarel::gui
