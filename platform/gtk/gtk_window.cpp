#include "platform/gtk/gtk_window.h"

#include <gtk/gtk.h>
#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "platform/gtk/gtk_platform.h"

namespace fs = std::filesystem;

namespace lumarel::platform {

std::string webkit_transport() {
    // The handler is taken once, at document start, before any page script runs.
    return std::string(
               "((h) => (method, args) => h.postMessage([method, JSON.stringify(args ?? [])])"
               ".then((text) => JSON.parse(text)))(window.webkit.messageHandlers.") +
           BRIDGE_HANDLER + ")";
}

std::string webkit_listen() {
    // Each event is handled in a task of its own, not inside the host's evaluation.
    return "(deliver) => Object.defineProperty(window, '__lumarel_event', "
           "{ value: (name, data) => { setTimeout(() => deliver(name, data), 0); } })";
}

namespace {

// A JavaScript string literal of `s` (which is UTF-8).
std::string js_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string event_script(const std::string& name, const std::string& data_json) {
    return "window.__lumarel_event && window.__lumarel_event(" + js_string(name) +
           ", JSON.parse(" + js_string(data_json) + "));";
}

namespace {

// One event on its way to the page, evaluated on the main thread.
struct Push {
    std::shared_ptr<GtkWebWindow::State> state;
    std::string script;
};

gboolean deliver_event(gpointer data) {
    std::unique_ptr<Push> p(static_cast<Push*>(data));
    if (p->state->view)
        webkit_web_view_evaluate_javascript(p->state->view, p->script.c_str(),
                                            static_cast<gssize>(p->script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

// One answered call on its way back to the main thread.
struct Answer {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    std::shared_ptr<GtkWebWindow::State> state;
    bool ok = false;
    std::string text;  // the result's JSON text, or the rejection's message
};

gboolean deliver(gpointer data) {
    auto* a = static_cast<Answer*>(data);
    if (a->ok) {
        JSCValue* v = jsc_value_new_string(a->context, a->text.c_str());
        webkit_script_message_reply_return_value(a->reply, v);
        g_object_unref(v);
    } else {
        webkit_script_message_reply_return_error_message(a->reply, a->text.c_str());
    }
    webkit_script_message_reply_unref(a->reply);
    g_object_unref(a->context);
    a->state->in_flight--;
    delete a;
    return G_SOURCE_REMOVE;
}

// Runs one call on its own thread so that no call (a dialog, a long AI request) holds up the
// window or the other calls; the answer goes back to the main thread.
void work(Answer* a, std::string method, std::string args) {
    try {
        a->text = a->state->call(method, args);
        a->ok = true;
    } catch (const std::exception& e) {
        a->text = e.what();
        if (a->text.empty()) a->text = "the call failed";
    } catch (...) {
        a->text = "the call failed";
    }
    g_main_context_invoke(nullptr, deliver, a);
}

std::string string_at(JSCValue* array, guint index) {
    JSCValue* item = jsc_value_object_get_property_at_index(array, index);
    std::string out;
    if (item && jsc_value_is_string(item)) {
        gchar* s = jsc_value_to_string(item);
        out = s;
        g_free(s);
    }
    if (item) g_object_unref(item);
    return out;
}

bool same_document(const std::string& uri, const std::string& page) {
    std::string u = uri.substr(0, uri.find('#'));
    return u == page;
}

// Puts the icon file's images on the window; false when none could be read (the window then
// keeps the platform's default icon).
bool _set_win_icon(GtkWindow* w, const fs::path& icon) {
    std::error_code ec;
    if (!fs::is_regular_file(icon, ec)) return false;
    GList* list = nullptr;
    for (int size : {16, 32, 48, 256}) {
        if (GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_size(icon.c_str(), size, size, nullptr))
            list = g_list_append(list, pb);
    }
    if (list) gtk_window_set_icon_list(w, list);
    bool set = list != nullptr;
    g_list_free_full(list, g_object_unref);
    return set;
}

// The editor's spell checking: the system dictionaries of the user's languages (en_US when
// the locale names none). The page switches it per field with its spellcheck attribute.
void _enable_spell_checking(WebKitWebContext* context) {
    std::vector<std::string> langs;
    for (const gchar* const* n = g_get_language_names(); n && *n; ++n) {
        std::string l = *n;
        if (l == "C" || l == "POSIX" || l.find_first_of(".@") != std::string::npos) continue;
        if (std::find(langs.begin(), langs.end(), l) == langs.end()) langs.push_back(l);
    }
    if (langs.empty()) langs.push_back("en_US");
    std::vector<const gchar*> list;
    for (const std::string& l : langs) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
    webkit_web_context_set_spell_checking_languages(context, list.data());
}

// WebKit composites the page with OpenGL. Without a GPU render node that GL is Mesa's software
// rasteriser: slower than WebKit's own CPU painting (a typed key took 45-130 ms to reach the
// screen instead of 12-60 ms) and a source of web process crashes. WebKit's CPU path is used
// then.
bool _has_gpu() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    bool gpu = false;
    if (dir) {
        for (const gchar* name; !gpu && (name = g_dir_read_name(dir));) {
            if (!g_str_has_prefix(name, "renderD")) continue;
            gchar* path = g_build_filename("/dev/dri", name, nullptr);
            gpu = g_access(path, R_OK | W_OK) == 0;
            g_free(path);
        }
        g_dir_close(dir);
    }
    return gpu;
}

WebKitHardwareAccelerationPolicy _acceleration_policy() {
    return _has_gpu() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                      : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

// A web view set up for the program's page, with a reference of the caller's (not floating).
WebKitWebView* _new_view() {
    // The view shows documents from anywhere: its web process runs sandboxed. This must be
    // set before the context starts its first web process.
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    _enable_spell_checking(context);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, BRIDGE_HANDLER,
                                                                           nullptr);
    // LUMAREL_DEVTOOLS=1 in the environment adds the web inspector to the context menu.
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "allow-file-access-from-file-urls", TRUE,  // file: images and the page's own reads
        "javascript-can-access-clipboard", TRUE,   // the editor's copy and paste
        "enable-back-forward-navigation-gestures", FALSE, "enable-developer-extras",
        g_getenv("LUMAREL_DEVTOOLS") ? TRUE : FALSE, "hardware-acceleration-policy",
        _acceleration_policy(), nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", ucm, "settings", settings,
                                              nullptr));
    g_object_ref_sink(view);
    g_object_unref(settings);
    g_object_unref(ucm);
    g_object_unref(context);
    return view;
}

}  // namespace

struct GtkWindowSignals {
    static gboolean message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (!jsc_value_is_array(value)) {
            webkit_script_message_reply_return_error_message(reply, "malformed bridge call");
            return TRUE;
        }
        std::string method = string_at(value, 0), args = string_at(value, 1);
        if (self->handlers_.call_arrived) self->handlers_.call_arrived(method);
        auto* a = new Answer;
        a->reply = webkit_script_message_reply_ref(reply);
        a->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        a->state = self->state_;
        a->state->in_flight++;
        try {
            std::thread(work, a, std::move(method), std::move(args)).detach();
        } catch (const std::exception& e) {
            a->text = std::string("cannot start the call: ") + e.what();
            deliver(a);
        }
        return TRUE;
    }

    // The view only ever shows the page file: links, scripts and forms cannot navigate it
    // away or open other windows. Web addresses reach the browser through the bridge.
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                WebKitNavigationAction* action =
                    webkit_navigation_policy_decision_get_navigation_action(nav);
                const char* uri =
                    webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                std::string u = uri ? uri : "";
                if (same_document(u, self->page_uri_) || u == "about:blank")
                    webkit_policy_decision_use(decision);
                else
                    webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);
                return TRUE;
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
                auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                if (!webkit_response_policy_decision_is_mime_type_supported(resp)) {
                    webkit_policy_decision_ignore(decision);  // never a download
                    return TRUE;
                }
                return FALSE;
            }
            default:
                return FALSE;
        }
    }

    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // The clipboard for the editor's paste; nothing else (camera, location, notifications).
    static gboolean permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
        if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(req))
            webkit_permission_request_allow(req);
        else
            webkit_permission_request_deny(req);
        return TRUE;
    }

    // Leaves the editing and copying entries; drops those that would navigate or download.
    static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*,
                                 gpointer) {
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        for (GList* l = items; l; l = l->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
            switch (webkit_context_menu_item_get_stock_action(item)) {
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
                case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
                case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
                case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
                case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
                case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
                case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
                case WEBKIT_CONTEXT_MENU_ACTION_STOP:
                case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
                    webkit_context_menu_remove(menu, item);
                    break;
                default:
                    break;
            }
        }
        g_list_free(items);
        // Separators left at the ends or doubled by the removals.
        while (GList* first = webkit_context_menu_get_items(menu)) {
            auto* it = WEBKIT_CONTEXT_MENU_ITEM(first->data);
            if (!webkit_context_menu_item_is_separator(it)) break;
            webkit_context_menu_remove(menu, it);
        }
        return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu
    }

    static gboolean configure(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<GtkWebWindow*>(data)->record_geometry();
        return FALSE;
    }

    // The page's alert, confirm and prompt as the program's own dialogs, titled with its name
    // (WebKit's own carry the page's file address). The page waits for the answer; the main
    // loop keeps running meanwhile (no nested loop).
    static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
        if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
        const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
        GtkWidget* d = gtk_message_dialog_new(
            self->window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
            question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
            webkit_script_dialog_get_message(dialog));
        gtk_window_set_title(GTK_WINDOW(d), self->title_.c_str());
        if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
            GtkWidget* entry = gtk_entry_new();
            gtk_entry_set_text(GTK_ENTRY(entry),
                               webkit_script_dialog_prompt_get_default_text(dialog));
            gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
            gtk_container_add(
                GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d))), entry);
            gtk_widget_show(entry);
            g_object_set_data(G_OBJECT(d), "entry", entry);
        }
        gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
        // Freed with the GTK dialog, however it goes: closing the script dialog answers the page.
        g_object_set_data_full(G_OBJECT(d), "script-dialog", webkit_script_dialog_ref(dialog),
                               [](gpointer p) {
                                   auto* sd = static_cast<WebKitScriptDialog*>(p);
                                   webkit_script_dialog_close(sd);
                                   webkit_script_dialog_unref(sd);
                               });
        g_signal_connect(d, "response", G_CALLBACK(script_dialog_answered), nullptr);
        gtk_widget_show(d);
        return TRUE;
    }

    static void script_dialog_answered(GtkDialog* d, int answer, gpointer) {
        auto* sd =
            static_cast<WebKitScriptDialog*>(g_object_get_data(G_OBJECT(d), "script-dialog"));
        WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(sd);
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(sd, answer == GTK_RESPONSE_OK);
        else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && answer == GTK_RESPONSE_OK)
            webkit_script_dialog_prompt_set_text(
                sd, gtk_entry_get_text(GTK_ENTRY(g_object_get_data(G_OBJECT(d), "entry"))));
        gtk_widget_destroy(GTK_WIDGET(d));  // closes the page's dialog with the answer set
    }

    // The close button first asks the page (which may put a question to the user); the window
    // closes only on its yes.
    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (!self->close_confirmed_ && !self->may_close_.empty()) {
            if (self->close_asked_) return TRUE;  // the question is on its way
            self->close_asked_ = true;
            webkit_web_view_evaluate_javascript(
                self->view_, self->may_close_.c_str(), -1, nullptr, nullptr, nullptr,
                close_answered, new std::weak_ptr<GtkWebWindow::State>(self->state_));
            return TRUE;
        }
        self->record_geometry();
        if (self->handlers_.closing) self->handlers_.closing();
        return FALSE;  // the close goes ahead
    }

    static void close_answered(GObject* view, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::weak_ptr<GtkWebWindow::State>> alive(
            static_cast<std::weak_ptr<GtkWebWindow::State>*>(data));
        GError* error = nullptr;
        JSCValue* v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &error);
        bool go = true;
        if (v) {
            if (jsc_value_is_boolean(v)) go = jsc_value_to_boolean(v);
            g_object_unref(v);
        } else {
            g_clear_error(&error);
        }
        std::shared_ptr<GtkWebWindow::State> state = alive->lock();
        if (!state || !state->window) return;  // the window went meanwhile
        GtkWebWindow* self = state->window;
        self->close_asked_ = false;
        if (!go) return;
        self->close_confirmed_ = true;
        self->close();
    }

    static void terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                           gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        std::fprintf(stderr, "lumarel: the page's web process %s\n",
                     reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "crashed");
        if (self->handlers_.page_lost) self->handlers_.page_lost();
    }

    static void destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->owner_.set_window(nullptr);
        self->state_->view = nullptr;
        self->window_ = nullptr;
        self->view_ = nullptr;
        if (self->handlers_.closed) self->handlers_.closed();
    }
};

GtkWebWindow::GtkWebWindow(GtkPlatform& owner, const WindowSpec& spec, WindowHandlers handlers)
    : owner_(owner),
      handlers_(std::move(handlers)),
      state_(std::make_shared<State>()),
      title_(spec.title),
      may_close_(spec.may_close) {
    state_->call = handlers_.call;
    state_->window = this;

    view_ = owner_.take_warm_view();
    if (!view_) view_ = _new_view();
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view_);
    std::string signal = std::string("script-message-with-reply-received::") + BRIDGE_HANDLER;
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(GtkWindowSignals::message), this);
    if (spec.bridge_script) {
        WebKitUserScript* bridge = webkit_user_script_new(
            spec.bridge_script(webkit_transport(), webkit_listen()).c_str(),
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, bridge);
        webkit_user_script_unref(bridge);
    }
    g_signal_connect(view_, "decide-policy", G_CALLBACK(GtkWindowSignals::decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(GtkWindowSignals::create), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(GtkWindowSignals::permission),
                     this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(GtkWindowSignals::context_menu), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(GtkWindowSignals::script_dialog), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(GtkWindowSignals::terminated),
                     this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, spec.title.c_str());
    GdkGeometry geom{};
    geom.min_width = spec.min_width;
    geom.min_height = spec.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geom, GDK_HINT_MIN_SIZE);
    gtk_window_set_default_size(window_, spec.width, spec.height);
    if (spec.x && spec.y) gtk_window_move(window_, *spec.x, *spec.y);
    _set_win_icon(window_, spec.icon);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_object_unref(view_);  // the window holds it now

    g_signal_connect(window_, "configure-event", G_CALLBACK(GtkWindowSignals::configure), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(GtkWindowSignals::delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(GtkWindowSignals::destroy), this);

    owner_.set_window(window_);
    state_->view = view_;
}

GtkWebWindow::~GtkWebWindow() {
    state_->window = nullptr;
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        owner_.set_window(nullptr);
        state_->view = nullptr;
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

void GtkWebWindow::load(const fs::path& page_file) {
    gchar* uri = g_filename_to_uri(page_file.c_str(), nullptr, nullptr);
    page_uri_ = uri ? uri : "";
    g_free(uri);
    if (!view_) return;
    webkit_web_view_load_uri(view_, page_uri_.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
}

void GtkWebWindow::push_event(const std::string& name, const std::string& data_json) {
    // Events may come from any thread; they reach the page on the main thread.
    g_main_context_invoke(nullptr, deliver_event, new Push{state_, event_script(name, data_json)});
}

void GtkWebWindow::close() {
    if (window_) gtk_window_close(window_);
}

void GtkWebWindow::present() {
    if (window_) gtk_window_present(window_);
}

// Position and size as gtk_window_move / gtk_window_resize take them, so that they round-trip.
void GtkWebWindow::record_geometry() {
    if (!window_) return;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    if (!have_pos_ || x != last_x_ || y != last_y_) {
        if (handlers_.moved) handlers_.moved(x, y);
        last_x_ = x, last_y_ = y, have_pos_ = true;
    }
    if (!have_size_ || w != last_w_ || h != last_h_) {
        if (handlers_.resized) handlers_.resized(w, h);
        last_w_ = w, last_h_ = h, have_size_ = true;
    }
}

// ---- the desktop ------------------------------------------------------------------------------

std::unique_ptr<WebWindow> GtkPlatform::open_window(const WindowSpec& spec,
                                                    WindowHandlers handlers) {
    return std::make_unique<GtkWebWindow>(*this, spec, std::move(handlers));
}

WebKitWebView* GtkPlatform::take_warm_view() {
    return std::exchange(warm_view_, nullptr);
}

void GtkPlatform::warm_up(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::exception_ptr failed;
    std::thread aside([&] {
        try {
            work();
        } catch (...) {
            failed = std::current_exception();
        }
        done = true;
        g_main_context_wakeup(nullptr);  // the wake-up stays set until the loop sees it
    });
    // Launching the processes takes the main thread about 0.1 s, and their start goes on while
    // the loop turns. The view's first load starts them (the network process too, as the
    // page's load would); the page later loads in that web process, and the blank page is
    // allowed by the view's navigation policy.
    if (!warm_view_) {
        warm_view_ = _new_view();
        webkit_web_view_load_uri(warm_view_, "about:blank");
    }
    while (!done) g_main_context_iteration(nullptr, TRUE);
    aside.join();
    if (failed) std::rethrow_exception(failed);
}

void GtkPlatform::run() {
    gtk_main();
}

void GtkPlatform::quit() {
    gtk_main_quit();
}

void GtkPlatform::show_error(const std::string& title, const std::string& message) {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_CLOSE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), g_get_application_name());
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
}

namespace {

struct Opened {
    static void activate(GApplication*, gpointer data) {
        auto* self = static_cast<std::function<void(const std::string&)>*>(data);
        if (*self) (*self)("");
    }
    static void open(GApplication*, GFile** files, gint n, const gchar*, gpointer data) {
        auto* self = static_cast<std::function<void(const std::string&)>*>(data);
        for (gint i = 0; i < n && *self; ++i) {
            if (gchar* p = g_file_get_path(files[i])) {
                (*self)(p);
                g_free(p);
            }
        }
    }
};

}  // namespace

Desktop::Instance GtkPlatform::claim_instance(const std::string& id, const std::string& document,
                                              std::function<void(const std::string&)> opened) {
    // A GApplication: a GtkApplication's registration also sets up the toolkit's desktop
    // integration (session manager, menus), about 30 ms of every start, none of it used here.
    if (!g_application_id_is_valid(id.c_str())) return Instance::alone;
    GApplication* app = g_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
    // Connected first: once registered, later starts reach it from the event loop.
    opened_ = std::move(opened);
    g_signal_connect(app, "activate", G_CALLBACK(Opened::activate), &opened_);
    g_signal_connect(app, "open", G_CALLBACK(Opened::open), &opened_);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        g_clear_error(&error);
        g_signal_handlers_disconnect_by_data(app, &opened_);
        g_object_unref(app);
        return Instance::alone;
    }
    if (g_application_get_is_remote(app)) {
        g_signal_handlers_disconnect_by_data(app, &opened_);
        if (!document.empty()) {
            GFile* file = g_file_new_for_path(document.c_str());
            g_application_open(app, &file, 1, "");
            g_object_unref(file);
        } else {
            g_application_activate(app);
        }
        // The messages are sent before this process ends.
        if (GDBusConnection* bus = g_application_get_dbus_connection(app))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(app);
        return Instance::handed_over;
    }
    app_ = app;
    return Instance::primary;
}

void take_toolkit_options(int& argc, char**& argv) {
    gtk_parse_args(&argc, &argv);
}

std::unique_ptr<Desktop> connect_desktop(int& argc, char**& argv, const std::string& program,
                                         const std::string& display_name, std::string& error) {
    // The program name is the desktop file's id: the window system groups the window under it.
    g_set_prgname(program.c_str());
    g_set_application_name(display_name.c_str());
    // Without a GPU, WebKit's CPU path is taken in both processes from the start: even with
    // acceleration off they load Mesa's GL and set up a display for it otherwise, which cost
    // about 40-80 ms of every start. Set here, before any thread runs; a value of the user's stays.
    if (!_has_gpu()) g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    if (!gtk_init_check(&argc, &argv)) {
        error = "cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)";
        return nullptr;
    }
    return std::make_unique<GtkPlatform>();
}

}  // namespace lumarel::platform
