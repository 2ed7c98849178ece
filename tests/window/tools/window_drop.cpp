// window-drop: a file manager's drag for the end-to-end run. Shows a small window offering
// the given paths as text/uri-list at the screen's top-left corner, drags it with the X
// server's test extension onto (x, y) and exits 0 once the target has taken the data.
//   window-drop X Y PATH...
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_input.h"

namespace {

std::string g_uris;
bool g_taken = false;

void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(2000);
  }
}

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                         reinterpret_cast<const guchar*>(g_uris.data()), static_cast<gint>(g_uris.size()));
  g_taken = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: window-drop X Y PATH...\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  const int x = std::atoi(argv[1]);
  const int y = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (!uri) return 2;
    g_uris += uri;
    g_uris += "\r\n";
    g_free(uri);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  GtkWidget* box = gtk_event_box_new();
  gtk_widget_set_size_request(box, 120, 120);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), nullptr);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  pump_for(std::chrono::milliseconds(200));

  vorn::testing::fake_pointer_drag(60, 60, x, y, [] { pump_for(std::chrono::milliseconds(30)); });
  for (int i = 0; i < 100 && !g_taken; ++i) pump_for(std::chrono::milliseconds(20));
  pump_for(std::chrono::milliseconds(200));  // let the drag finish on both sides
  return g_taken ? 0 : 1;
}
