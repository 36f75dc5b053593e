// A platform backend for tests: dialogs answer from a scripted queue, every request to open or
// reveal something is recorded instead of performed, and watches see only the events a test
// fires. Thread-safe.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/platform.h"

namespace lumarel::platform {

struct DialogAnswer {
    enum Kind { Path, Cancel, Error } kind = Cancel;
    std::string path;  // Path: the chosen path; Error: the message of the DialogError

    static DialogAnswer chosen(std::string p) { return {Path, std::move(p)}; }
    static DialogAnswer cancel() { return {Cancel, {}}; }
    static DialogAnswer error(std::string msg = "dialog failed") { return {Error, std::move(msg)}; }
};

// One dialog as it was asked for.
struct DialogRequest {
    std::string kind;  // "folder", "open", "save"
    std::string folder;
    std::string name;  // save: the proposed name
    std::vector<FileFilter> filters;
};

// One open_default or reveal call.
struct OpenRequest {
    std::string kind;  // "open" or "reveal"
    std::string target;
};

class TestPlatform : public Platform {
  public:
    // Answers are used in order by whichever dialog comes next; with none left a dialog is
    // cancelled.
    void push_answer(DialogAnswer a);
    // The next open_default / reveal answers with this error (once each); empty = success.
    void fail_next_open(std::string error);
    void fail_next_reveal(std::string error);

    std::vector<DialogRequest> dialogs() const;
    std::vector<OpenRequest> opened() const;
    void clear();

    std::optional<std::string> pick_folder(const std::string& start) override;
    std::optional<std::string> open_dialog(const std::string& folder,
                                           const std::vector<FileFilter>& filters) override;
    std::optional<std::string> save_dialog(const std::string& folder, const std::string& name,
                                           const std::vector<FileFilter>& filters) override;
    std::string open_default(const std::string& path_or_url) override;
    std::string reveal(const std::string& path) override;

    // A watch on a path gets every fired event whose path or other path is that path or lies
    // directly in it, on the thread that fires.
    std::unique_ptr<Watch> watch(const std::string& path, WatchCallback on_event) override;
    void fire(const WatchEvent& e);
    // The paths watched now, in the order the watches began.
    std::vector<std::string> watched() const;
    // The next watch of this path fails (answers null).
    void fail_next_watch(std::string path);

    struct Watches;

  private:
    std::optional<std::string> answer(DialogRequest req);

    mutable std::mutex mu_;
    std::deque<DialogAnswer> answers_;
    std::vector<DialogRequest> dialogs_;
    std::vector<OpenRequest> opened_;
    std::string open_error_, reveal_error_;
    std::string watch_error_path_;
    std::shared_ptr<Watches> watches_;
};

}  // namespace lumarel::platform
