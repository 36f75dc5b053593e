// Following the disk: the documents open in the page and the folders the tree has listed are
// watched, and what another program does to them becomes an event for the page. The host's own
// saves are known by their content and never reported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/watch.h"

namespace lumarel::documents {

using json = nlohmann::ordered_json;

// What a save must know before it replaces a document.
enum class DiskState {
    Unchanged,  // the file holds what the page was given (or the host knows nothing of it)
    Changed,    // another program changed it
    Gone,       // it is no longer there
};

class DiskWatch {
  public:
    // `emit(name, data)` sends one event to the page ("file_changed" {path, same},
    // "file_gone" {path, to}, "folder_changed" {path}); called on the watch's own thread.
    using Emit = std::function<void(const std::string& name, const json& data)>;
    DiskWatch(platform::Watcher& watcher, Emit emit);
    ~DiskWatch();
    DiskWatch(const DiskWatch&) = delete;
    DiskWatch& operator=(const DiskWatch&) = delete;

    // The page was given these bytes of the document (a read), or the host wrote them.
    void seen(const std::string& path, std::string_view bytes);
    // The page holds text based on the version with this digest (journaled edits restored).
    void seen_digest(const std::string& path, const std::string& digest);
    // The digest of the version the page was given; empty when unknown.
    std::string known_digest(const std::string& path);

    // The documents open in the page: exactly these are watched.
    void set_open(const std::vector<std::string>& paths);
    // One more open document (a tab that took a new path).
    void add_open(const std::string& path);

    // The tree lists `folder` and follows it; `reset_folders` starts a new tree at `root`.
    void listed(const std::string& folder);
    void reset_folders(const std::string& root);

    // How the file stands against the version the page was given.
    DiskState state(const std::string& path);

    // A save of `path` is running: no check of it runs meanwhile. `done` with the bytes
    // written on success, nullptr when the write failed.
    void saving(const std::string& path);
    void saved(const std::string& path, const std::string* bytes);

    // The digest used for versions (also stored with journaled edits).
    static std::string digest(std::string_view bytes);

    // Quiet time after the last change of a path before it is looked at.
    static constexpr std::chrono::milliseconds SETTLE{120};

  private:
    struct Known {
        bool exists = false;
        std::string digest;      // of the version the page was given
        std::string reported;    // the state last told the page: "", "changed:<digest>", "gone"
        std::string renamed_to;  // where it was seen renamed to
        int saving = 0;
        bool open = false;      // open in the page, so watched
        std::uint64_t age = 0;  // when last seen, to forget documents that never opened
    };
    struct Pending {
        std::chrono::steady_clock::time_point due;
        bool folder = false;
    };
    using Clock = std::chrono::steady_clock;

    void on_file_event(const std::string& path, const platform::WatchEvent& e);
    void on_folder_event(const std::string& folder, const platform::WatchEvent& e);
    void schedule_locked(const std::string& key, bool folder);
    void run();
    void check_file(const std::string& path);
    void record_locked(const std::string& path, bool exists, std::string digest);
    void forget_closed_locked();
    // Starts and ends watches outside the lock (a callback takes it).
    void sync_watches();

    platform::Watcher& watcher_;
    Emit emit_;

    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    bool stop_ = false;
    std::map<std::string, Known> files_;  // the open documents
    std::set<std::string> folders_;       // the listed folders
    std::map<std::string, Pending> pending_;
    std::uint64_t age_ = 0;
    std::map<std::string, std::unique_ptr<platform::Watch>> file_watches_, folder_watches_;
    std::mutex sync_mu_;  // one sync_watches at a time

    std::thread thread_;
};

}  // namespace lumarel::documents
