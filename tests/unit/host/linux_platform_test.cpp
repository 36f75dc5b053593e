// The Linux backend's reveal speaks org.freedesktop.FileManager1 over the session bus: a private
// dbus-daemon and a stand-in file manager on it record what the program asked to show.
#include "platform/linux/linux_platform.h"

#include <gio/gio.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "host_test_support.h"
#include "platform/fonts.h"

namespace lumarel::test {
namespace {

using platform::to_uri;

TEST(LinuxPlatform, Uris) {
    // Escaping works on UTF-8 bytes: the accented letter is the two bytes C3 A9 and so becomes
    // %C3%A9, while the slashes stay as they are.
    EXPECT_EQ(to_uri("/tmp/a b/\u00e9.md"), "file:///tmp/a%20b/%C3%A9.md");
    EXPECT_EQ(to_uri("https://example.org/x?y=1"), "https://example.org/x?y=1");
    EXPECT_EQ(to_uri("mailto:someone@example.org"), "mailto:someone@example.org");
    EXPECT_EQ(to_uri("relative/path"), "");  // only absolute paths become file addresses
}

// Font stacks cut to this machine's families (the setup installs Vollkorn, DejaVu and
// Liberation; the font configuration aliases Arial to Liberation Sans).
TEST(LinuxPlatform, FontStacksKeepWhatThisMachineHas) {
    // Families named here count as present beside the installed ones, which is why "Book Face"
    // survives in the fourth case.
    const std::vector<std::string> own = {"Book Face"};
    // Family names come out in double quotes and generic names bare and in lower case. Arial is
    // dropped because an alias that leads to another family does not count as having it.
    struct Case {
        const char* stack;
        const char* fitted;
    } cases[] = {
        {R"("No Such Face 7",Vollkorn,serif)", R"("Vollkorn",serif)"},
        {R"('DejaVu Sans' , Sans-Serif)", R"("DejaVu Sans",sans-serif)"},
        {R"(Arial,"Liberation Sans",sans-serif)", R"("Liberation Sans",sans-serif)"},
        {R"("Book Face","No Such Face 7",monospace)", R"("Book Face",monospace)"},
        {R"("No Such Face 7")", R"("No Such Face 7")"},  // nothing left: the list as it was
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stack);
        EXPECT_EQ(platform::fit_font_stack(c.stack, own), c.fitted);
    }
}

// The stand-in file manager: owns the well-known name and records ShowItems calls.
class FileManagerStandIn {
  public:
    explicit FileManagerStandIn(const std::string& address) {
        // The thread starts in the constructor body, not in the initializer list, because run()
        // uses members declared after thread_.
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lk(mu_);
        // Blocks until run() has either succeeded or failed. The predicate also covers a
        // notification sent before the wait begins.
        cv_.wait(lk, [&] { return state_ != 0; });
    }
    ~FileManagerStandIn() {
        if (loop_) g_main_loop_quit(loop_);
        // Destroying a std::thread that is still joinable would end the program.
        thread_.join();
    }
    bool ready() {
        std::lock_guard lk(mu_);
        return state_ == 1;
    }
    std::vector<std::string> shown() {
        std::lock_guard lk(mu_);
        return shown_;
    }

  private:
    void run(const std::string& address) {
        GMainContext* ctx = g_main_context_new();
        // GDBus delivers calls for a registered object to the context that was the thread's
        // default at registration, so this push must come first for the handler to run in loop_.
        g_main_context_push_thread_default(ctx);
        GError* err = nullptr;
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
            "<arg type='s' name='startup' direction='in'/></method>"
            "</interface></node>",
            nullptr);
        // The handler has to be a plain function pointer, so the lambda captures nothing and gets
        // the object through the user data argument.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
                auto* me = static_cast<FileManagerStandIn*>(self);
                if (std::string(method) == "ShowItems") {
                    GVariantIter* it = nullptr;
                    const gchar* startup = nullptr;
                    // The iterator is ours to free, but startup points into params and must not be
                    // freed.
                    g_variant_get(params, "(as&s)", &it, &startup);
                    const gchar* uri;
                    std::lock_guard lk(me->mu_);
                    while (g_variant_iter_loop(it, "&s", &uri)) me->shown_.push_back(uri);
                    g_variant_iter_free(it);
                }
                // The address is stored before the reply goes out, so a caller that waits for the
                // reply finds it in shown().
                g_dbus_method_invocation_return_value(inv, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        // The object is registered before the name is requested, so whoever finds the name also
        // finds the object behind it.
        bool ok = conn && g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1",
                                                            info->interfaces[0], &vtable, this,
                                                            nullptr, nullptr) > 0;
        if (ok) {
            // A synchronous call works before the main loop runs, since GDBus reads messages on
            // its own worker thread. It gives up after 5000 ms.
            GVariant* r = g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
            ok = r != nullptr;
            if (r) g_variant_unref(r);
        }
        if (err) g_error_free(err);
        // Set before state_ is published under the mutex, so the destructor can read loop_ without
        // taking the lock.
        loop_ = g_main_loop_new(ctx, FALSE);
        {
            std::lock_guard lk(mu_);
            state_ = ok ? 1 : 2;
        }
        cv_.notify_all();
        if (ok) g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        if (conn) g_object_unref(conn);
        if (info) g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    // 0 means still starting, which is the value the constructor waits to see change.
    int state_ = 0;  // 1 serving, 2 failed
    std::vector<std::string> shown_;
};

class LinuxRevealTest : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        // With --fork the launcher exits once the bus is up, so pclose returns while the daemon
        // runs on. Both values go to standard output, the address on the first line and the
        // process id on the second.
        FILE* p =
            popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        ASSERT_NE(p, nullptr);
        char line[512] = {};
        if (fgets(line, sizeof line, p)) address_ = line;
        if (fgets(line, sizeof line, p)) daemon_ = std::atoi(line);
        pclose(p);
        while (!address_.empty() && address_.back() == '\n') address_.pop_back();
        // popen succeeds even when the program is missing, because the shell itself starts. The
        // missing output is what tells, and the test is then skipped instead of failed.
        if (address_.empty()) GTEST_SKIP() << "no dbus-daemon";
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    void TearDown() override {
        // After a skip daemon_ is still 0, and kill(0, ...) would signal the test's own process
        // group.
        if (daemon_ > 0) kill(daemon_, SIGTERM);
        HostTest::TearDown();
    }
    std::string address_;
    pid_t daemon_ = 0;
};

TEST_F(LinuxRevealTest, ShowItemsReachesTheFileManager) {
    FileManagerStandIn fm(address_);
    ASSERT_TRUE(fm.ready());
    spit(dir / "my notes" / "a.md", "");
    platform::LinuxPlatform pf;
    EXPECT_EQ(pf.reveal((dir / "my notes" / "a.md").string()), "");
    // Comparing the whole list also proves that one request showed exactly one address. The space
    // in the folder name makes sure the path was escaped on the way.
    EXPECT_EQ(fm.shown(), (std::vector<std::string>{to_uri((dir / "my notes" / "a.md").string())}));
    EXPECT_THROW(pf.pick_folder(""), platform::DialogError);
}

}  // namespace
}  // namespace lumarel::test
