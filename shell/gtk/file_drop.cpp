// Files dragged onto the window from a file manager: the shell answers the drag itself
// and hands the paths to the page as the file-drop event. Web links are left to the web
// view, which shows them to the page's own drop handling or navigates, where the guard
// turns them into "url-dropped".
#include "shell/gtk/impl.h"
#include "shell/uri_list.h"

namespace vorn::shell {
namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

void on_drag_data_received(GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint time,
                           gpointer p) {
  auto* impl = static_cast<GtkWebKitShell::Impl*>(p);
  if (gtk_selection_data_get_target(data) != uri_list_atom()) return;
  const guchar* raw = gtk_selection_data_get_data(data);
  const gint len = gtk_selection_data_get_length(data);
  if (!raw || len <= 0) return;
  UriList list = parse_uri_list(std::string_view(reinterpret_cast<const char*>(raw), static_cast<size_t>(len)));
  if (list.files.empty()) return;
  impl->forget_file_drag();
  // Held, so that a later drag can never be mistaken for this one by its address.
  impl->file_drag = GDK_DRAG_CONTEXT(g_object_ref(drag));
  impl->file_drag_paths = std::move(list.files);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gdk_drag_status(drag, GDK_ACTION_COPY, time);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer p) {
  auto* impl = static_cast<GtkWebKitShell::Impl*>(p);
  if (drag != impl->file_drag) return FALSE;
  g_signal_stop_emission_by_name(widget, "drag-motion");
  gdk_drag_status(drag, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer p) {
  auto* impl = static_cast<GtkWebKitShell::Impl*>(p);
  if (drag != impl->file_drag) return FALSE;
  g_signal_stop_emission_by_name(widget, "drag-drop");
  std::vector<std::string> paths = std::move(impl->file_drag_paths);
  gtk_drag_finish(drag, TRUE, FALSE, time);
  impl->forget_file_drag();
  guarded("a file drop", [&] { impl->self->emit(kFileDropEvent, file_drop_payload(paths)); });
  return TRUE;
}

}  // namespace

void GtkWebKitShell::Impl::forget_file_drag() {
  if (file_drag) g_object_unref(file_drag);
  file_drag = nullptr;
  file_drag_paths.clear();
}

void GtkWebKitShell::Impl::install_file_drop() {
  // Connected before WebKit's own handlers (class handlers run last), so these see the
  // drag first and can keep it from the web view.
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
}

}  // namespace vorn::shell
