#include "platform/test_platform.h"

#include <filesystem>
#include <utility>

namespace lumarel::platform {

// The running watches. `firing` is held while callbacks run and while a watch ends, so that no
// callback runs after its watch's destructor returned (recursive: a callback may end its watch).
struct TestPlatform::Watches {
    std::mutex mu;  // guards next and list
    std::recursive_mutex firing;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::pair<std::string, WatchCallback>> list;
};

namespace {

class TestWatch : public Watch {
  public:
    TestWatch(std::shared_ptr<TestPlatform::Watches> w, std::uint64_t id)
        : w_(std::move(w)), id_(id) {}
    // Takes firing before mu, the same order as fire(), so the two can't deadlock. Waiting for
    // firing holds the destructor back while another thread is still running callbacks.
    ~TestWatch() override {
        std::lock_guard fire(w_->firing);
        std::lock_guard lk(w_->mu);
        w_->list.erase(id_);
    }

  private:
    // Shared ownership keeps the locks and the list alive even if this watch outlives the
    // platform.
    std::shared_ptr<TestPlatform::Watches> w_;
    std::uint64_t id_;
};

// True for the watched path itself and its direct children: "/a" matches "/a" and "/a/b.md" but
// not "/a/b/c.md". The empty check covers events that have no second path.
bool concerns(const std::string& watched, const std::string& p) {
    if (p.empty()) return false;
    return p == watched || std::filesystem::path(p).parent_path() == watched;
}

}  // namespace

std::unique_ptr<Watch> TestPlatform::watch(const std::string& path, WatchCallback on_event) {
    std::shared_ptr<Watches> w;
    {
        std::lock_guard lk(mu_);
        if (!watches_) watches_ = std::make_shared<Watches>();
        w = watches_;
        // The armed failure waits for exactly this path; watching other paths leaves it in place.
        if (!watch_error_path_.empty() && watch_error_path_ == path) {
            watch_error_path_.clear();
            return nullptr;
        }
    }
    std::lock_guard lk(w->mu);
    std::uint64_t id = w->next++;
    w->list.emplace(id, std::make_pair(path, std::move(on_event)));
    return std::make_unique<TestWatch>(w, id);
}

void TestPlatform::fire(const WatchEvent& e) {
    std::shared_ptr<Watches> w;
    {
        std::lock_guard lk(mu_);
        w = watches_;
    }
    if (!w) return;
    std::lock_guard fire(w->firing);
    // Ids are collected first because a callback may add or end watches, which would upset a walk
    // over the list. A watch added by a callback doesn't get the current event.
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lk(w->mu);
        for (const auto& [id, entry] : w->list)
            if (concerns(entry.first, e.path) || concerns(entry.first, e.other)) ids.push_back(id);
    }
    for (std::uint64_t id : ids) {
        WatchCallback cb;
        {
            std::lock_guard lk(w->mu);
            auto it = w->list.find(id);
            if (it == w->list.end()) continue;  // ended by an earlier callback
            // Copied so that the callback survives erasing its own entry. It's called with mu
            // released, since watch() and the destructor lock that non-recursive mutex.
            cb = it->second.second;
        }
        cb(e);
    }
}

std::vector<std::string> TestPlatform::watched() const {
    std::shared_ptr<Watches> w;
    {
        std::lock_guard lk(mu_);
        w = watches_;
    }
    std::vector<std::string> out;
    if (!w) return out;
    std::lock_guard lk(w->mu);
    // Listed in the order the watches were made, as ids only grow; a path watched twice appears
    // twice.
    for (const auto& [id, entry] : w->list) out.push_back(entry.first);
    return out;
}

void TestPlatform::fail_next_watch(std::string path) {
    std::lock_guard lk(mu_);
    watch_error_path_ = std::move(path);
}

void TestPlatform::push_answer(DialogAnswer a) {
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(a));
}

void TestPlatform::fail_next_open(std::string error) {
    std::lock_guard lk(mu_);
    open_error_ = std::move(error);
}

void TestPlatform::fail_next_reveal(std::string error) {
    std::lock_guard lk(mu_);
    reveal_error_ = std::move(error);
}

std::vector<DialogRequest> TestPlatform::dialogs() const {
    std::lock_guard lk(mu_);
    return dialogs_;
}

std::vector<OpenRequest> TestPlatform::opened() const {
    std::lock_guard lk(mu_);
    return opened_;
}

// Running watches and an armed watch failure are kept.
void TestPlatform::clear() {
    std::lock_guard lk(mu_);
    answers_.clear();
    dialogs_.clear();
    opened_.clear();
    open_error_.clear();
    reveal_error_.clear();
}

// The request is recorded before the answer is looked up, so cancelled and failing dialogs show up
// in dialogs() too. An empty queue acts as a cancel. For an Error answer, path carries the
// exception's message.
std::optional<std::string> TestPlatform::answer(DialogRequest req) {
    std::lock_guard lk(mu_);
    dialogs_.push_back(std::move(req));
    if (answers_.empty()) return std::nullopt;
    DialogAnswer a = std::move(answers_.front());
    answers_.pop_front();
    if (a.kind == DialogAnswer::Error) throw DialogError(a.path);
    if (a.kind == DialogAnswer::Cancel) return std::nullopt;
    return a.path;
}

std::optional<std::string> TestPlatform::pick_folder(const std::string& start) {
    return answer({"folder", start, {}, {}});
}

std::optional<std::string> TestPlatform::open_dialog(const std::string& folder,
                                                     const std::vector<FileFilter>& filters) {
    return answer({"open", folder, {}, filters});
}

std::optional<std::string> TestPlatform::save_dialog(const std::string& folder,
                                                     const std::string& name,
                                                     const std::vector<FileFilter>& filters) {
    return answer({"save", folder, name, filters});
}

std::string TestPlatform::open_default(const std::string& path_or_url) {
    std::lock_guard lk(mu_);
    opened_.push_back({"open", path_or_url});
    // Hands out the armed error once and leaves it empty, so the next call succeeds. The attempt
    // is recorded either way.
    return std::exchange(open_error_, {});
}

std::string TestPlatform::reveal(const std::string& path) {
    std::lock_guard lk(mu_);
    opened_.push_back({"reveal", path});
    return std::exchange(reveal_error_, {});
}

}  // namespace lumarel::platform
