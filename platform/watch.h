// Watching a path for changes made by other programs: one of the platform layer's services.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace lumarel::platform {

// One change seen on disk. Paths are absolute, in the form the watch was asked for.
struct WatchEvent {
    enum Kind {
        Changed,  // content or attributes of `path` changed
        Created,  // `path` appeared (created, or moved in from elsewhere)
        Deleted,  // `path` went (deleted, or moved out; `other` is where to, when known)
        Renamed,  // `path` was renamed to `other` within the watched folder
    } kind = Changed;
    std::string path;
    std::string other;
};

using WatchCallback = std::function<void(const WatchEvent&)>;

// A running watch; destroying it stops the events. After the destructor returns no call of
// its callback is running or will start (a callback that destroys its own watch is allowed).
class Watch {
  public:
    virtual ~Watch() = default;
};

// Watches `path`: for a folder, the changes of its entries (and the folder itself going); for
// a file, the changes of that file, renames onto it and away from it included. Callbacks run
// on a thread of the watcher, never inside watch(). Null when the path cannot be watched.
class Watcher {
  public:
    virtual ~Watcher() = default;
    virtual std::unique_ptr<Watch> watch(const std::string& path, WatchCallback on_event) = 0;
};

}  // namespace lumarel::platform
