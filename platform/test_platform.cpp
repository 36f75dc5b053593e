#include "platform/test_platform.h"

#include <utility>

namespace lumarel::platform {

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

void TestPlatform::clear() {
    std::lock_guard lk(mu_);
    answers_.clear();
    dialogs_.clear();
    opened_.clear();
    open_error_.clear();
    reveal_error_.clear();
}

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
    return std::exchange(open_error_, {});
}

std::string TestPlatform::reveal(const std::string& path) {
    std::lock_guard lk(mu_);
    opened_.push_back({"reveal", path});
    return std::exchange(reveal_error_, {});
}

}  // namespace lumarel::platform
