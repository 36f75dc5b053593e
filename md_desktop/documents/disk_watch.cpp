/*
 * Compares files on disk with the version the page was given, by digest, and turns differences
 * into events. Callers record versions and choose which documents and folders to follow;
 * sync_watches then brings the platform watches in line. A watch callback does no disk work: it
 * queues its path, and a single thread looks at it once it has been quiet for SETTLE, then emits.
 * mu_ guards the records and the queue and is released for disk reads and for emitting; sync_mu_,
 * taken before mu_ where both are needed, guards the two maps of watches.
 */
#include "md_desktop/documents/disk_watch.h"

#include <cerrno>
#include <optional>

#include "md_desktop/documents/documents.h"
#include "render_md/common/common.h"

namespace lumarel::documents {
namespace fs = std::filesystem;
namespace {

// Documents read but never opened as tabs are remembered up to this many.
constexpr std::size_t MAX_CLOSED = 64;

// The file's bytes; nullopt when there is no readable regular file at the path.
std::optional<std::string> disk_bytes(const std::string& path) {
    std::string bytes;
    if (platform::read_bytes(path, bytes) != 0) return std::nullopt;
    return bytes;
}

// An empty path counts as hidden, so an event without a second name is judged by its first name
// alone.
bool hidden(const std::string& path) {
    return path.empty() || fs::path(path).filename().string().starts_with(".");
}

}  // namespace

std::string DiskWatch::digest(std::string_view bytes) {
    return sha1_hex(bytes, 40);
}

DiskWatch::DiskWatch(platform::Watcher& watcher, Emit emit)
    : watcher_(watcher), emit_(std::move(emit)) {
    // Started in the body, when the other members are ready, since run uses them at once.
    thread_ = std::thread([this] { run(); });
}

DiskWatch::~DiskWatch() {
    {
        // Set under mu_, so that run cannot miss it between testing stop_ and going to sleep.
        // Callbacks that still arrive find their path gone from the cleared sets and return. The
        // emit function must stay usable until the join, as a check under way may still call it.
        std::lock_guard lk(mu_);
        stop_ = true;
        files_.clear();
        folders_.clear();
    }
    cv_.notify_all();
    thread_.join();
    sync_watches();  // ends every watch
}

// ---- what the page holds ----------------------------------------------------------------------

void DiskWatch::record_locked(const std::string& path, bool exists, std::string d) {
    // Makes this the version that later looks compare with. Clearing `reported` lets the next
    // difference be told afresh; `open` and `saving` are left as they are.
    Known& k = files_[path];
    k.exists = exists;
    k.digest = std::move(d);
    k.reported.clear();
    k.renamed_to.clear();
    k.age = ++age_;
}

// Drops the documents seen longest ago among those neither open nor being saved: with 65 such
// entries one goes. The loop runs only while some are left, so `oldest` is a real entry when
// erased.
void DiskWatch::forget_closed_locked() {
    std::size_t closed = 0;
    for (const auto& [p, k] : files_) closed += !k.open && k.saving == 0;
    while (closed > MAX_CLOSED) {
        auto oldest = files_.end();
        for (auto it = files_.begin(); it != files_.end(); ++it)
            if (!it->second.open && it->second.saving == 0 &&
                (oldest == files_.end() || it->second.age < oldest->second.age))
                oldest = it;
        files_.erase(oldest);
        --closed;
    }
}

void DiskWatch::seen(const std::string& path, std::string_view bytes) {
    std::lock_guard lk(mu_);
    record_locked(path, true, digest(bytes));
    forget_closed_locked();
}

// An empty digest stands for a file that did not exist, so a file found there later counts as
// changed.
void DiskWatch::seen_digest(const std::string& path, const std::string& d) {
    std::lock_guard lk(mu_);
    record_locked(path, !d.empty(), d);
    forget_closed_locked();
}

std::string DiskWatch::known_digest(const std::string& path) {
    std::lock_guard lk(mu_);
    auto it = files_.find(path);
    return it == files_.end() ? std::string{} : it->second.digest;
}

// Works in steps: mark the known paths, read the unknown ones, bring the watches in line, then
// queue a first look at each document.
void DiskWatch::set_open(const std::vector<std::string>& paths) {
    std::vector<std::string> unknown;
    {
        std::lock_guard lk(mu_);
        std::set<std::string> want(paths.begin(), paths.end());
        for (auto& [p, k] : files_) k.open = want.count(p) > 0;
        for (const auto& p : want)
            if (!files_.count(p)) unknown.push_back(p);
        forget_closed_locked();
    }
    // A tab the host never gave (or gave long ago): what is on disk now is what it holds.
    for (const auto& p : unknown) {
        // Read without mu_, so that callbacks and the watch's thread need not wait for the disk.
        auto bytes = disk_bytes(p);
        std::lock_guard lk(mu_);
        if (files_.count(p)) continue;
        record_locked(p, bytes.has_value(), bytes ? digest(*bytes) : std::string{});
        files_[p].open = true;
    }
    sync_watches();
    // Anything that happened before the watch began is found by a first look.
    std::lock_guard lk(mu_);
    for (const auto& p : paths)
        if (files_.count(p)) schedule_locked(p, false);
    // Needed because the thread sleeps without a time limit while nothing is pending.
    cv_.notify_all();
}

void DiskWatch::add_open(const std::string& path) {
    {
        std::lock_guard lk(mu_);
        auto it = files_.find(path);
        // A path must have been recorded first, for instance by seen or saved; an unknown one is
        // ignored.
        if (it == files_.end()) return;
        it->second.open = true;
    }
    sync_watches();
}

void DiskWatch::listed(const std::string& folder) {
    {
        std::lock_guard lk(mu_);
        if (!folders_.insert(folder).second) return;
    }
    sync_watches();
}

void DiskWatch::reset_folders(const std::string& root) {
    {
        std::lock_guard lk(mu_);
        // Cleared and refilled before the one sync, so a root that was already watched keeps its
        // watch. An empty root leaves no folder followed.
        folders_.clear();
        if (!root.empty()) folders_.insert(root);
    }
    sync_watches();
}

// ---- saves ------------------------------------------------------------------------------------

DiskState DiskWatch::state(const std::string& path) {
    bool exists = false;
    std::string d;
    {
        std::lock_guard lk(mu_);
        auto it = files_.find(path);
        if (it == files_.end()) return DiskState::Unchanged;
        exists = it->second.exists;
        d = it->second.digest;
    }
    auto bytes = disk_bytes(path);
    if (!bytes) {
        // Only a file that was there is missed; a missing one is simply created.
        std::error_code ec;
        return exists && !fs::exists(fs::symlink_status(path, ec)) ? DiskState::Gone
                                                                   : DiskState::Unchanged;
    }
    if (!exists) return DiskState::Changed;  // someone else created it meanwhile
    // Content decides, not the time stamp: a file rewritten with the same bytes is Unchanged.
    return digest(*bytes) == d ? DiskState::Unchanged : DiskState::Changed;
}

void DiskWatch::saving(const std::string& path) {
    std::lock_guard lk(mu_);
    // A count rather than a flag, so overlapping saves of one path hold off its checks until the
    // last one ends. Each call needs its `saved`, or run would keep putting the look off.
    files_[path].saving++;
}

void DiskWatch::saved(const std::string& path, const std::string* bytes) {
    std::lock_guard lk(mu_);
    Known& k = files_[path];
    if (k.saving > 0) k.saving--;
    if (bytes) {
        int saving = k.saving;
        bool open = k.open;
        // From here the bytes just written are the known version, so the events caused by the save
        // find an equal digest and tell the page nothing. After a failed write the earlier version
        // stays in place.
        record_locked(path, true, digest(*bytes));
        files_[path].saving = saving;
        files_[path].open = open;
    }
    // A change by another program that landed during the write is still found.
    if (files_[path].open) schedule_locked(path, false);
    cv_.notify_all();
}

// ---- watching ---------------------------------------------------------------------------------

void DiskWatch::sync_watches() {
    // The caller must not hold mu_, which is locked again below. Holding sync_mu_ while watches
    // end is no obstacle to callbacks, since they take mu_ only.
    std::lock_guard sync(sync_mu_);
    std::set<std::string> files, folders;
    {
        std::lock_guard lk(mu_);
        if (!stop_) {
            for (const auto& [p, k] : files_)
                if (k.open) files.insert(p);
            folders = folders_;
        }
    }
    // Ended outside mu_: a running callback may be waiting for it.
    std::vector<std::unique_ptr<platform::Watch>> ended;
    // Changes only the difference: with watches on b and c and a, b wanted, c ends, b goes on
    // untouched and a is started.
    auto update = [&](auto& watches, const std::set<std::string>& want, bool folder) {
        for (auto it = watches.begin(); it != watches.end();) {
            if (want.count(it->first)) {
                ++it;
            } else {
                ended.push_back(std::move(it->second));
                it = watches.erase(it);
            }
        }
        for (const auto& p : want) {
            if (watches.count(p)) continue;
            auto w = watcher_.watch(p, [this, p, folder](const platform::WatchEvent& e) {
                if (folder)
                    on_folder_event(p, e);
                else
                    on_file_event(p, e);
            });
            // A path that cannot be watched is tried again at the next change of the set.
            if (w) watches.emplace(p, std::move(w));
        }
    };
    update(file_watches_, files, false);
    update(folder_watches_, folders, true);
    ended.clear();
}

void DiskWatch::on_file_event(const std::string& path, const platform::WatchEvent& e) {
    std::lock_guard lk(mu_);
    auto it = files_.find(path);
    if (it == files_.end() || !it->second.open) return;
    // Only a hint of where the document went. check_file uses it if the path is really missing,
    // and drops it when a file is there again, as after a program that moves the old file aside
    // and writes a new one.
    if (e.path == path && !e.other.empty() &&
        (e.kind == platform::WatchEvent::Renamed || e.kind == platform::WatchEvent::Deleted))
        it->second.renamed_to = e.other;
    schedule_locked(path, false);
    cv_.notify_all();
}

void DiskWatch::on_folder_event(const std::string& folder, const platform::WatchEvent& e) {
    // A change of a file's content leaves the listing as it is; hidden names are never listed.
    if (e.kind == platform::WatchEvent::Changed && e.path != folder) return;
    // One visible name is enough: renaming ".tmp" to "a.md" changes the listing.
    if (hidden(e.path) && hidden(e.other)) return;
    std::lock_guard lk(mu_);
    if (!folders_.count(folder)) return;
    schedule_locked(folder, true);
    cv_.notify_all();
}

// The prefix keeps a file and a folder with the same path apart; run strips it again. Changes at
// 0, 50 and 100 ms lead to one look at 220 ms.
void DiskWatch::schedule_locked(const std::string& key, bool folder) {
    // Settles: each new change of the same path moves its look later.
    pending_[(folder ? "d" : "f") + key] = {Clock::now() + SETTLE, folder};
}

void DiskWatch::run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
        if (pending_.empty()) {
            cv_.wait(lk);
            continue;
        }
        auto next = pending_.begin();
        // The map is ordered by key, not by time, so the earliest entry has to be searched for.
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (it->second.due < next->second.due) next = it;
        if (Clock::now() < next->second.due) {
            // After waking, the loop chooses again, since the entry may have been moved later or
            // an earlier one added.
            cv_.wait_until(lk, next->second.due);
            continue;
        }
        std::string key = next->first.substr(1);
        bool folder = next->second.folder;
        pending_.erase(next);
        if (folder) {
            if (!folders_.count(key)) continue;
            // Emitting without the lock lets the receiver call back into this object without a
            // deadlock.
            lk.unlock();
            emit_("folder_changed", {{"path", key}});
            lk.lock();
            continue;
        }
        auto it = files_.find(key);
        if (it == files_.end() || !it->second.open) continue;
        if (it->second.saving > 0) {
            schedule_locked(key, false);  // looked at once the save is done
            continue;
        }
        lk.unlock();
        check_file(key);
        lk.lock();
    }
}

void DiskWatch::check_file(const std::string& path) {
    auto bytes = disk_bytes(path);
    std::string d = bytes ? digest(*bytes) : std::string{};
    std::error_code ec;
    bool missing = !bytes && !fs::exists(fs::symlink_status(path, ec));
    std::string name;
    json data;
    {
        // The disk was read without the lock, so everything is tested again: the document may have
        // been closed, or a save begun whose half-written bytes were read.
        std::lock_guard lk(mu_);
        auto it = files_.find(path);
        if (it == files_.end() || !it->second.open) return;
        Known& k = it->second;
        if (k.saving > 0) {
            schedule_locked(path, false);
            return;
        }
        if (!bytes && !missing) return;  // there but unreadable now: nothing to tell yet
        if (missing) {
            // Told once only, and not at all for a file that was not there when the page got its
            // version.
            if (!k.exists || k.reported == "gone") return;
            k.reported = "gone";
            std::string to = k.renamed_to;
            if (!to.empty() && !fs::exists(to, ec)) to.clear();
            name = "file_gone";
            data = {{"path", path}, {"to", to.empty() ? json(nullptr) : json(to)}};
        } else if (k.exists && d == k.digest) {
            k.renamed_to.clear();
            // Back to the page's own version. This is news only if a change or loss was told
            // before; `same` true then takes that back.
            if (k.reported.empty()) return;
            k.reported.clear();
            name = "file_changed";
            data = {{"path", path}, {"same", true}};
        } else {
            k.renamed_to.clear();
            // The digest is part of the mark, so one new version is told once and a further one
            // again. k.digest stays that of the page's version, so state() goes on answering
            // Changed until a new version is recorded.
            if (k.reported == "changed:" + d) return;
            k.reported = "changed:" + d;
            name = "file_changed";
            data = {{"path", path}, {"same", false}};
        }
    }
    emit_(name, data);
    // A watch through a folder that went with the file is dead: start it afresh.
    if (name == "file_gone") {
        std::unique_ptr<platform::Watch> old;
        {
            std::lock_guard sync(sync_mu_);
            auto it = file_watches_.find(path);
            if (it != file_watches_.end()) {
                old = std::move(it->second);
                file_watches_.erase(it);
            }
        }
        // Ended with neither lock held. As the document is still open, sync_watches finds it
        // without a watch and tries to start a new one.
        old.reset();
        sync_watches();
    }
}

}  // namespace lumarel::documents
