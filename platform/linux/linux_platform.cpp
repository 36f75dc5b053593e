/*
 * Opens paths and URLs with the default application and shows files in the file manager, with no
 * window of its own. Both requests go through to_uri first and then try one route after another:
 * reveal asks the file manager over the session bus and falls back to open_default, which asks GIO
 * and then open_with_default_app. Failures come back as text, with an empty string for success,
 * while the dialogs throw DialogError.
 */
#include "platform/linux/linux_platform.h"

#include <gio/gio.h>

#include <cctype>

#include "platform/opener.h"

namespace lumarel::platform {
namespace {

constexpr const char* NO_WINDOW = "no window to show a dialog on";

// True when the text starts with an URI scheme: letter, then letters, digits, + - . and a colon.
bool has_scheme(const std::string& s) {
    // The cast matters: isalpha is undefined for negative char values, which bytes above 127 may
    // have.
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ':') return i > 1;  // a single letter would be a drive, not a scheme
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// Takes over the error and frees it, so the caller must not use it afterwards; the message is
// copied first. Null is accepted.
std::string take_error(GError* err) {
    std::string msg = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return msg;
}

}  // namespace

// Text with a scheme passes unchanged. Anything else must be an absolute path, as
// g_filename_to_uri refuses relative ones; the result is then empty, which callers report as an
// invalid path.
std::string to_uri(const std::string& path_or_url) {
    if (has_scheme(path_or_url)) return path_or_url;
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(path_or_url.c_str(), nullptr, &err);
    if (!uri) {
        take_error(err);
        return {};
    }
    std::string out = uri;
    g_free(uri);
    return out;
}

std::optional<std::string> LinuxPlatform::pick_folder(const std::string&) {
    throw DialogError(NO_WINDOW);
}
std::optional<std::string> LinuxPlatform::open_dialog(const std::string&,
                                                      const std::vector<FileFilter>&) {
    throw DialogError(NO_WINDOW);
}
std::optional<std::string> LinuxPlatform::save_dialog(const std::string&, const std::string&,
                                                      const std::vector<FileFilter>&) {
    throw DialogError(NO_WINDOW);
}

std::string LinuxPlatform::open_default(const std::string& path_or_url) {
    std::string uri = to_uri(path_or_url);
    if (uri.empty()) return "Invalid path: " + path_or_url;
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
    std::string gio_msg = take_error(err);
    // No handler registered with GIO (a bare window manager session): xdg-open decides.
    try {
        // If the second route fails too, by result or by exception, the caller gets GIO's message.
        return open_with_default_app(uri).empty() ? std::string{} : gio_msg;
    } catch (const std::exception&) {
        return gio_msg;
    }
}

std::string LinuxPlatform::reveal(const std::string& path) {
    std::string uri = to_uri(path);
    if (uri.empty()) return "Invalid path: " + path;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus) {
        const gchar* uris[] = {uri.c_str(), nullptr};
        // Waits at most 5000 ms for the answer. `err` is still null here, as GLib requires,
        // because the call is made only when the bus was obtained.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        g_object_unref(bus);
        if (reply) {
            g_variant_unref(reply);
            return {};
        }
    }
    if (err) g_error_free(err);
    // No file manager on the bus: open the containing folder instead.
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    // Trailing slashes are gone by now, so "/a/b/" gives "/a", not "/a/b"; "/a" gives "/".
    auto slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
    return open_default(parent);
}

}  // namespace lumarel::platform
