// Kept apart: Xlib's macros (Status, None, Bool) clash with the project's names.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/log.h"
// last: Xlib defines macros
#include <gdk/gdkx.h>
#include "shell/xlib.h"

#include <X11/Xatom.h>

namespace vorn::shell {

uint64_t x11_window_id(GdkWindow* window) {
  // A null window and one from another window system both give 0, the value set_x11_window_icon
  // takes as a reason to do nothing.
  if (window && GDK_IS_X11_WINDOW(window)) return static_cast<uint64_t>(GDK_WINDOW_XID(window));
  return 0;
}

void set_x11_window_icon(uint64_t xid, std::string_view png) {
  if (xid == 0) return;  // not an X11 window: nothing to do, nothing to say
  GError* err = nullptr;
  // The stream borrows the bytes of png and gets no free function. That is enough because decoding
  // ends, and the stream is released, before this function returns.
  GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, &err);
  g_object_unref(in);
  if (!pix) {
    app_log().error("icon load: {}", err ? err->message : "no image");
    if (err) g_error_free(err);
    return;
  }
  // The pixel loop steps four bytes at a time, so an image without alpha must gain a channel
  // first. The call returns a new pixbuf, hence the release of the old one.
  if (!gdk_pixbuf_get_has_alpha(pix)) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0);
    g_object_unref(pix);
    pix = with_alpha;
  }
  const int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
  // Rows may be padded, so the next row starts a stride further on, not necessarily w * 4 bytes.
  const int stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  // Xlib reads format 32 data as an array of C long, even where long has 64 bits, so a vector of
  // uint32_t would be misread. Width and height come first, then the pixels row by row: a 2x1
  // image gives four cells, 2, 1 and two pixels.
  std::vector<unsigned long> cells;
  cells.reserve(2 + static_cast<size_t>(w) * h);
  cells.push_back(static_cast<unsigned long>(w));
  cells.push_back(static_cast<unsigned long>(h));
  for (int y = 0; y < h; ++y) {
    const guchar* row = px + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const guchar* p = row + x * 4;
      // Turns RGBA bytes into one ARGB number: 11 22 33 FF in hex becomes 0xFF112233.
      cells.push_back((static_cast<unsigned long>(p[3]) << 24) | (static_cast<unsigned long>(p[0]) << 16) |
                      (static_cast<unsigned long>(p[1]) << 8) | p[2]);
    }
  }
  g_object_unref(pix);

  const Xlib& x = xlib();
  if (!x.ok) {
    app_log().error("xlib open: {}", x.load_error);
    return;
  }
  Display* d = x.open_display(nullptr);
  if (!d) {
    app_log().error("XOpenDisplay failed");
    return;
  }
  Atom net_wm_icon = x.intern_atom(d, "_NET_WM_ICON", False);
  Atom cardinal = x.intern_atom(d, "CARDINAL", False);
  // The last argument counts cells, not bytes.
  x.change_property(d, static_cast<Window>(xid), net_wm_icon, cardinal, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(cells.data()), static_cast<int>(cells.size()));
  x.flush(d);
  x.close_display(d);
  app_log().info("_NET_WM_ICON set ({}x{})", w, h);
}

}  // namespace vorn::shell
