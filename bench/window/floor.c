// The start-up floor of the web engine: a bare WebKitGTK window, set up as Lumarel's (the same
// API version, window size, sandbox and CPU painting without a GPU), showing one page named on
// the command line. The window benchmark times its spawn → painted beside Lumarel's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gboolean has_gpu(void) {
    GDir* dir = g_dir_open("/dev/dri", 0, NULL);
    gboolean gpu = FALSE;
    if (!dir) return FALSE;
    for (const gchar* name; !gpu && (name = g_dir_read_name(dir));) {
        if (!g_str_has_prefix(name, "renderD")) continue;
        gchar* path = g_build_filename("/dev/dri", name, NULL);
        gpu = g_access(path, R_OK | W_OK) == 0;
        g_free(path);
    }
    g_dir_close(dir);
    return gpu;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        g_printerr("usage: %s PAGE.html\n", argv[0]);
        return 2;
    }
    g_set_prgname("lumarel-floor");
    const gboolean gpu = has_gpu();
    if (!gpu) g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy",
        gpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
        NULL);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, NULL));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1240, 900);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    gchar* uri = g_filename_to_uri(argv[1], NULL, NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
