// Watching paths with GIO's file monitors. Every monitor lives on one thread of its own with its
// own main context, so events arrive whether or not the program runs a GLib main loop, and never
// on the window's thread. A file is watched through its folder, so that a program that saves by
// writing a new file and renaming it over the old one is seen as the rename it is.
#include <gio/gio.h>

#include <future>
#include <thread>

#include "platform/linux/linux_platform.h"

namespace lumarel::platform {
namespace {

// The watch thread: started on first use, runs until the program ends.
GMainContext* watch_context() {
    static GMainContext* ctx = [] {
        GMainContext* c = g_main_context_new();
        std::promise<void> running;
        std::thread([c, &running] {
            g_main_context_push_thread_default(c);
            GMainLoop* loop = g_main_loop_new(c, FALSE);
            g_main_context_invoke(
                c,
                [](gpointer p) -> gboolean {
                    static_cast<std::promise<void>*>(p)->set_value();
                    return G_SOURCE_REMOVE;
                },
                &running);
            g_main_loop_run(loop);
        }).detach();
        running.get_future().wait();
        return c;
    }();
    return ctx;
}

// Runs `f` on the watch thread and waits for it (directly when already there).
void on_watch_thread(const std::function<void()>& f) {
    GMainContext* ctx = watch_context();
    if (g_main_context_is_owner(ctx)) {
        f();
        return;
    }
    struct Job {
        const std::function<void()>* f;
        std::promise<void> done;
    } job{&f, {}};
    auto done = job.done.get_future();
    g_main_context_invoke(
        ctx,
        [](gpointer p) -> gboolean {
            auto* j = static_cast<Job*>(p);
            (*j->f)();
            j->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &job);
    done.wait();
}

std::string path_of(GFile* f) {
    if (!f) return {};
    gchar* p = g_file_get_path(f);
    std::string out = p ? p : "";
    g_free(p);
    return out;
}

class GioWatch : public Watch {
  public:
    GioWatch(std::string path, std::string only, WatchCallback cb)
        : path_(std::move(path)), only_(std::move(only)), cb_(std::move(cb)) {}

    // On the watch thread. False when the folder cannot be watched.
    bool start() {
        GFile* dir = g_file_new_for_path(path_.c_str());
        GError* err = nullptr;
        monitor_ = g_file_monitor_directory(dir, G_FILE_MONITOR_WATCH_MOVES, nullptr, &err);
        g_object_unref(dir);
        if (!monitor_) {
            if (err) g_error_free(err);
            return false;
        }
        g_file_monitor_set_rate_limit(monitor_, 50);
        g_signal_connect(monitor_, "changed", G_CALLBACK(changed), this);
        return true;
    }

    ~GioWatch() override {
        on_watch_thread([this] {
            if (!monitor_) return;
            g_signal_handlers_disconnect_by_data(monitor_, this);
            g_file_monitor_cancel(monitor_);
            g_object_unref(monitor_);
            monitor_ = nullptr;
        });
    }

  private:
    static void changed(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent type,
                        gpointer data) {
        auto* self = static_cast<GioWatch*>(data);
        WatchEvent e;
        e.path = path_of(file);
        e.other = path_of(other);
        switch (type) {
            case G_FILE_MONITOR_EVENT_CHANGED:
            case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
            case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
                e.kind = WatchEvent::Changed;
                break;
            case G_FILE_MONITOR_EVENT_CREATED:
            case G_FILE_MONITOR_EVENT_MOVED_IN:
                e.kind = WatchEvent::Created;
                e.other.clear();
                break;
            case G_FILE_MONITOR_EVENT_DELETED:
            case G_FILE_MONITOR_EVENT_MOVED_OUT:
            case G_FILE_MONITOR_EVENT_PRE_UNMOUNT:
            case G_FILE_MONITOR_EVENT_UNMOUNTED:
                e.kind = WatchEvent::Deleted;
                break;
            case G_FILE_MONITOR_EVENT_RENAMED:
            case G_FILE_MONITOR_EVENT_MOVED:
                e.kind = WatchEvent::Renamed;
                break;
            default:
                return;
        }
        if (!self->only_.empty()) {
            // The folder itself going takes the file with it.
            if (e.path == self->path_ && e.kind == WatchEvent::Deleted)
                e = {WatchEvent::Deleted, self->only_, {}};
            if (e.path != self->only_ && e.other != self->only_) return;
        }
        self->cb_(e);
    }

    std::string path_;
    std::string only_;  // a file watch: the file; empty for a folder
    WatchCallback cb_;
    GFileMonitor* monitor_ = nullptr;
};

}  // namespace

std::unique_ptr<Watch> LinuxPlatform::watch(const std::string& path, WatchCallback on_event) {
    GFile* f = g_file_new_for_path(path.c_str());
    bool folder =
        g_file_query_file_type(f, G_FILE_QUERY_INFO_NONE, nullptr) == G_FILE_TYPE_DIRECTORY;
    std::string canonical = path_of(f);
    g_object_unref(f);
    std::unique_ptr<GioWatch> w;
    if (folder) {
        w = std::make_unique<GioWatch>(canonical, "", std::move(on_event));
    } else {
        GFile* file = g_file_new_for_path(canonical.c_str());
        GFile* parent = g_file_get_parent(file);
        std::string dir = path_of(parent);
        if (parent) g_object_unref(parent);
        g_object_unref(file);
        if (dir.empty()) return nullptr;
        w = std::make_unique<GioWatch>(dir, canonical, std::move(on_event));
    }
    bool ok = false;
    on_watch_thread([&] { ok = w->start(); });
    if (!ok) return nullptr;
    return w;
}

}  // namespace lumarel::platform
