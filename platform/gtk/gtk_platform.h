// The GTK desktop: dialogs on the main window, the window (gtk_window.h), the event loop. The
// dialog methods may be called from any thread: the dialog is shown on the GTK main thread
// while the calling thread waits for the user's answer.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "platform/linux/linux_platform.h"
#include "platform/window.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GApplication GApplication;
typedef struct _WebKitWebView WebKitWebView;

namespace lumarel::platform {

class GtkPlatform : public LinuxPlatform, public Desktop {
  public:
    GtkPlatform();
    ~GtkPlatform() override;

    // The window the dialogs belong to; null (the window is gone) cancels every open dialog
    // and makes later dialogs fail. Main thread only.
    void set_window(GtkWindow* window);

    std::optional<std::string> pick_folder(const std::string& start) override;
    std::optional<std::string> open_dialog(const std::string& folder,
                                           const std::vector<FileFilter>& filters) override;
    std::optional<std::string> save_dialog(const std::string& folder, const std::string& name,
                                           const std::vector<FileFilter>& filters) override;
    // Read on the main thread, the caller waiting.
    std::optional<ClipboardImage> clipboard_image() override;

    Platform& services() override { return *this; }
    std::unique_ptr<WebWindow> open_window(const WindowSpec& spec,
                                           WindowHandlers handlers) override;
    // The processes start with a web view on a blank page, which the next window takes.
    void warm_up(const std::function<void()>& work) override;
    void run() override;
    void quit() override;
    void show_error(const std::string& title, const std::string& message) override;
    // A GApplication registered on the session bus; a remote one gets the document through
    // its "open" signal (or "activate" without one).
    Instance claim_instance(const std::string& id, const std::string& document,
                            std::function<void(const std::string&)> opened) override;

    // The view warm_up made (owned by the caller), or null. Main thread.
    WebKitWebView* take_warm_view();

    struct Request;
    struct Shown;

  private:
    std::optional<std::string> run(std::shared_ptr<Request> req);
    static int show(void* data);  // GSourceFunc on the main thread

    GtkWindow* window_ = nullptr;  // main thread only
    std::set<Shown*> open_;        // dialogs on screen, main thread only
    GApplication* app_ = nullptr;  // the claimed instance, when this process is it
    WebKitWebView* warm_view_ = nullptr;  // a reference of ours, until a window takes it
    std::function<void(const std::string&)> opened_;
};

// A glob pattern that GTK matches case-insensitively: "*.md" -> "*.[mM][dD]".
std::string any_case_pattern(const std::string& pattern);

}  // namespace lumarel::platform
