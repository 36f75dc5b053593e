/*
 * Shows native file dialogs and reads clipboard images through GTK, for callers on the main thread
 * or on workers. A dialog call fills a request and hands it to the main loop, which builds the
 * chooser. The user's response, or the loss of the window, then finishes the request, and the
 * caller wakes to a path, an empty result or an exception. A clipboard read crosses threads the
 * same way, with a smaller record. Workers block meanwhile, so the main loop must be turning.
 */
#include "platform/gtk/gtk_platform.h"

#include <gtk/gtk.h>

#include <cctype>
#include <condition_variable>

namespace lumarel::platform {

// Held by shared pointer from both the waiting caller and the dialog, so neither side can free it
// under the other. The caller fills in the description before handing it over and does not change
// it afterwards.
struct GtkPlatform::Request {
    enum Kind { Folder, Open, Save } kind = Open;
    std::string folder;
    std::string name;
    std::vector<FileFilter> filters;

    GtkPlatform* owner = nullptr;
    GtkFileChooserNative* dialog = nullptr;  // main thread only

    // Guards `done`, `result` and `error`, which the main thread writes and the caller waits for.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> result;
    std::string error;

    // The first answer wins and later ones are dropped. No result with an empty `error` means the
    // user cancelled or the window went away; a non-empty `error` becomes an exception in `run`.
    void finish(std::optional<std::string> r, std::string err = {}) {
        std::lock_guard<std::mutex> g(m);
        if (done) return;
        result = std::move(r);
        error = std::move(err);
        done = true;
        cv.notify_all();
    }
};

// A request while its dialog is on screen; freed with the dialog.
struct GtkPlatform::Shown {
    std::shared_ptr<Request> req;
    // The platform's set of dialogs on screen, from which `close_dialog` removes this entry.
    std::set<Shown*>* open;
};

namespace {

using Request = GtkPlatform::Request;

using Shown = GtkPlatform::Shown;

// Frees `shown`, so callers must finish the request first and not touch the pointer afterwards.
// The handler is disconnected before the dialog is released, because its data pointer is about to
// dangle.
void close_dialog(Shown* shown) {
    Request& r = *shown->req;
    shown->open->erase(shown);
    if (r.dialog) {
        g_signal_handlers_disconnect_by_data(r.dialog, shown);
        g_object_unref(r.dialog);
        r.dialog = nullptr;
    }
    delete shown;
}

// Any response but accept, such as Cancel or closing the dialog, leaves both values empty and so
// counts as cancelled.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* shown = static_cast<Shown*>(data);
    std::optional<std::string> chosen;
    std::string error;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = f;
            g_free(f);
        } else {
            error = "the chosen item is not a local file";
        }
    }
    shown->req->finish(std::move(chosen), std::move(error));
    close_dialog(shown);
}

const char* title_of(Request::Kind k) {
    switch (k) {
        case Request::Folder:
            return "Choose a folder";
        case Request::Save:
            return "Save as";
        case Request::Open:
            break;
    }
    return "Open a document";
}

}  // namespace

// Makes a glob ignore case by turning each letter into a two-letter set: "*.md" becomes
// "*.[mM][dD]". Digits, dots and wildcards pass through unchanged.
std::string any_case_pattern(const std::string& pattern) {
    std::string out;
    for (char ch : pattern) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalpha(c)) {
            out += '[';
            out += static_cast<char>(std::tolower(c));
            out += static_cast<char>(std::toupper(c));
            out += ']';
        } else {
            out += ch;
        }
    }
    return out;
}

GtkPlatform::GtkPlatform() = default;

GtkPlatform::~GtkPlatform() {
    // Releases callers still waiting on a dialog while the set of open dialogs exists.
    set_window(nullptr);
    if (warm_view_) g_object_unref(warm_view_);
    if (app_) {
        // The application object may outlive this one through other references, so no handler may
        // keep a pointer to the member `opened_`.
        g_signal_handlers_disconnect_by_data(app_, &opened_);
        g_object_unref(app_);
    }
}

// A null window cancels the dialogs on screen; requests that reach `show` later fail there with an
// error. The loop walks a copy of the set because `close_dialog` erases from the original.
void GtkPlatform::set_window(GtkWindow* window) {
    window_ = window;
    if (window) return;
    // Hiding a native dialog emits no response: answer the waiting callers here.
    for (Shown* s : std::set<Shown*>(open_)) {
        if (s->req->dialog) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(s->req->dialog));
        s->req->finish(std::nullopt);
        close_dialog(s);
    }
}

// Main-loop callback that takes ownership of the heap-allocated shared pointer in `data`. It
// returns once the dialog is up; the answer comes later through `on_response`.
int GtkPlatform::show(void* data) {
    auto* holder = static_cast<std::shared_ptr<Request>*>(data);
    std::shared_ptr<Request> req = *holder;
    delete holder;
    GtkPlatform* self = req->owner;
    if (!self->window_) {
        req->finish(std::nullopt, "no window to show a dialog on");
        return G_SOURCE_REMOVE;
    }
    GtkFileChooserAction action = req->kind == Request::Folder
                                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                  : req->kind == Request::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = req->kind == Request::Folder ? "_Select"
                         : req->kind == Request::Save ? "_Save"
                                                      : "_Open";
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(title_of(req->kind), self->window_, action, accept, "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    // Keeps the choice to items with a file name, which is what `on_response` asks for.
    gtk_file_chooser_set_local_only(fc, TRUE);
    if (!req->folder.empty()) gtk_file_chooser_set_current_folder(fc, req->folder.c_str());
    if (req->kind == Request::Save) {
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (!req->name.empty()) gtk_file_chooser_set_current_name(fc, req->name.c_str());
    }
    for (const FileFilter& f : req->filters) {
        GtkFileFilter* gf = gtk_file_filter_new();
        gtk_file_filter_set_name(gf, f.name.c_str());
        for (const std::string& p : f.patterns)
            gtk_file_filter_add_pattern(gf, any_case_pattern(p).c_str());
        gtk_file_chooser_add_filter(fc, gf);  // takes the floating reference
    }
    req->dialog = d;
    auto* shown = new Shown{req, &self->open_};
    self->open_.insert(shown);
    g_signal_connect(d, "response", G_CALLBACK(on_response), shown);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    return G_SOURCE_REMOVE;
}

// Blocks until the request is finished, then returns the path, or nothing on cancel, and throws
// `DialogError` on failure.
std::optional<std::string> GtkPlatform::run(std::shared_ptr<Request> req) {
    req->owner = this;
    GMainContext* main = g_main_context_default();
    if (g_main_context_is_owner(main)) {
        // Called on the main thread itself: keep the loop turning until the answer is in.
        show(new std::shared_ptr<Request>(req));
        while (true) {
            {
                // The lock is dropped before the loop turns: `finish` runs inside that iteration
                // on this same thread and would deadlock on it.
                std::lock_guard<std::mutex> g(req->m);
                if (req->done) break;
            }
            g_main_context_iteration(main, TRUE);
        }
    } else {
        // Some thread must already be running the main loop: when nobody owns the context, GLib
        // may call `show` directly on this thread.
        g_main_context_invoke(main, show, new std::shared_ptr<Request>(req));
        std::unique_lock<std::mutex> lk(req->m);
        // The predicate covers an answer that arrived before the wait began, as well as spurious
        // wake-ups.
        req->cv.wait(lk, [&] { return req->done; });
    }
    if (!req->error.empty()) throw DialogError(req->error);
    return req->result;
}

std::optional<std::string> GtkPlatform::pick_folder(const std::string& start) {
    auto r = std::make_shared<Request>();
    r->kind = Request::Folder;
    r->folder = start;
    return run(r);
}

std::optional<std::string> GtkPlatform::open_dialog(const std::string& folder,
                                                    const std::vector<FileFilter>& filters) {
    auto r = std::make_shared<Request>();
    r->kind = Request::Open;
    r->folder = folder;
    r->filters = filters;
    return run(r);
}

std::optional<std::string> GtkPlatform::save_dialog(const std::string& folder,
                                                    const std::string& name,
                                                    const std::vector<FileFilter>& filters) {
    auto r = std::make_shared<Request>();
    r->kind = Request::Save;
    r->folder = folder;
    r->name = name;
    r->filters = filters;
    return run(r);
}

namespace {

// Image types taken from the clipboard as they are, so the stored file holds the very bytes the
// other program copied; any other image GTK can read arrives as PNG.
struct ImageTarget {
    const char* type;
    const char* ext;
};
// In order of preference: when both JPEG and PNG are offered, PNG is taken.
constexpr ImageTarget IMAGE_TARGETS[] = {
    {"image/png", "png"},   {"image/jpeg", "jpg"}, {"image/gif", "gif"},
    {"image/webp", "webp"}, {"image/bmp", "bmp"},
};

// Main thread only. GTK's wait calls turn the main loop while the other program answers, so other
// events can be handled during the read.
std::optional<ClipboardImage> read_clipboard_image() {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GdkAtom* targets = nullptr;
    gint n = 0;
    if (!gtk_clipboard_wait_for_targets(cb, &targets, &n)) return std::nullopt;
    std::optional<ClipboardImage> out;
    bool other_image = false;
    for (const ImageTarget& want : IMAGE_TARGETS) {
        for (gint i = 0; i < n && !out; ++i) {
            gchar* name = gdk_atom_name(targets[i]);
            const bool match = g_strcmp0(name, want.type) == 0;
            // Also set by listed types while another is being sought. With only image/jpeg
            // offered, the PNG pass sets it, so an empty JPEG answer still leads to the conversion
            // below.
            if (!match && g_str_has_prefix(name, "image/")) other_image = true;
            g_free(name);
            if (!match) continue;
            if (GtkSelectionData* d = gtk_clipboard_wait_for_contents(cb, targets[i])) {
                gint len = 0;
                const guchar* data = gtk_selection_data_get_data_with_length(d, &len);
                if (data && len > 0)
                    out = ClipboardImage{std::string(reinterpret_cast<const char*>(data), len),
                                         want.ext};
                gtk_selection_data_free(d);
            }
        }
        if (out) break;
    }
    g_free(targets);
    if (out || !other_image) return out;
    GdkPixbuf* pb = gtk_clipboard_wait_for_image(cb);
    if (!pb) return std::nullopt;
    gchar* buf = nullptr;
    gsize len = 0;
    // On failure `buf` stays null, which `g_free` accepts, and the result stays empty.
    if (gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr))
        out = ClipboardImage{std::string(buf, len), "png"};
    g_free(buf);
    g_object_unref(pb);
    return out;
}

// Lives on the waiting caller's stack, unlike a dialog request.
struct ClipboardRead {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<ClipboardImage> image;
};

gboolean clipboard_on_main(gpointer data) {
    auto* r = static_cast<ClipboardRead*>(data);
    std::optional<ClipboardImage> image = read_clipboard_image();
    // Held through the notification, so the caller cannot wake and destroy the record while it is
    // still being used here.
    std::lock_guard<std::mutex> g(r->m);
    r->image = std::move(image);
    r->done = true;
    r->cv.notify_all();
    return G_SOURCE_REMOVE;
}

}  // namespace

// Empty when the clipboard holds no readable image. On the main thread it reads directly, since
// waiting there would block the very loop that has to answer.
std::optional<ClipboardImage> GtkPlatform::clipboard_image() {
    GMainContext* main = g_main_context_default();
    if (g_main_context_is_owner(main)) return read_clipboard_image();
    ClipboardRead r;
    g_main_context_invoke(main, clipboard_on_main, &r);
    std::unique_lock<std::mutex> lk(r.m);
    r.cv.wait(lk, [&] { return r.done; });
    return std::move(r.image);
}

}  // namespace lumarel::platform
