// The peer of the player in the page benchmarks: a bare WebKitGTK program with one web view
// covering the screen, showing the address it is given and nothing else; optionally further web
// views in windows never shown (the player keeps its overlay window ready that way).
//   bench_bare_webview URL [hidden views (0)]

#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: bench_bare_webview URL [hidden views]\n", stderr);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GdkRectangle screen{};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_geometry(monitor, &screen);
  gtk_window_move(GTK_WINDOW(window), screen.x, screen.y);
  gtk_window_set_default_size(GTK_WINDOW(window), screen.width, screen.height);

  // Autoplay as the player allows it, so a video slide plays here too.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "website-policies", policies, nullptr));
  g_object_unref(policies);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  for (int i = argc == 3 ? std::atoi(argv[2]) : 0; i > 0; --i) {
    GtkWidget* hidden = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* other = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(hidden), other);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(other), "about:blank");
  }
  gtk_main();
  return 0;
}
