// The console's drop-downs in the real window, read from the X server's pixels: the closed
// control is drawn by the page, the open list by the desktop theme in a popup of its own;
// both must be dark and their text readable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include "fake_input.h"
#include "window_support.h"

using namespace std::chrono_literals;

namespace vorn::testing {
namespace {

using Rgb = std::tuple<int, int, int>;

double luminance(const Rgb& c) {
  auto lin = [](int v) {
    const double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(std::get<0>(c)) + 0.7152 * lin(std::get<1>(c)) + 0.0722 * lin(std::get<2>(c));
}

double contrast(const Rgb& a, const Rgb& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What a region of the screen shows: its ground (the most common colour) and the contrast
// of its text against it (the 20th strongest pixel, so a stray pixel of an edge or a focus
// ring does not pass for text).
struct Look {
  Rgb ground{};
  double text_contrast = 0;
};

Look look_of_screen(int x, int y, int w, int h) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
  if (!shot) return {};
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* data = gdk_pixbuf_get_pixels(shot);
  std::vector<Rgb> pixels;
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) {
      const guchar* p = data + row * stride + col * channels;
      pixels.emplace_back(p[0], p[1], p[2]);
    }
  g_object_unref(shot);
  std::map<Rgb, int> counts;
  for (const auto& p : pixels) ++counts[p];
  Look look;
  look.ground = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  std::vector<double> ratios;
  for (const auto& p : pixels) ratios.push_back(contrast(look.ground, p));
  std::sort(ratios.rbegin(), ratios.rend());
  look.text_contrast = ratios.size() > 20 ? ratios[19] : 0;
  return look;
}

std::string describe(const Look& l) {
  return fmt::format("ground {},{},{} (luminance {:.3f}), text at contrast {:.1f}", std::get<0>(l.ground), std::get<1>(l.ground),
                     std::get<2>(l.ground), luminance(l.ground), l.text_contrast);
}

// The popup window a drop-down's open list lies in, when one is shown.
GtkWidget* shown_popup(GtkWidget* main_window) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (w == main_window || !gtk_widget_get_mapped(w) || gtk_window_get_window_type(GTK_WINDOW(w)) != GTK_WINDOW_POPUP) continue;
    if (gtk_widget_get_allocated_width(w) > 20 && gtk_widget_get_allocated_height(w) > 20) found = w;
  }
  g_list_free(all);
  return found;
}

void settle(std::chrono::milliseconds ms) { pump_until([] { return false; }, ms); }

TEST(WindowDropDown, ReadsDarkClosedAndOpen) {
  auto& sh = window_shell();
  ASSERT_TRUE(ensure_console(sh));
  WebKitWebView* view = sh.web_view();
  // A drop-down as the console's panels have them, above whatever the console shows.
  const std::string rect = page_run(view, R"(
    document.activeElement?.blur();
    const s = document.createElement('select');
    s.id = 'dark-probe';
    s.className = 'field';
    s.style.cssText = 'position: fixed; left: 400px; top: 300px; width: 180px; z-index: 100000;';
    for (const name of ['libx264', 'libx265', 'h264_vaapi', 'h264_nvenc']) s.add(new Option(name, name));
    document.body.append(s);
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const r = s.getBoundingClientRect();
    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];)");
  auto box = nlohmann::json::parse(rect, nullptr, false);
  ASSERT_TRUE(box.is_array() && box.size() == 4) << rect;
  const int left = box[0], top = box[1], width = box[2], height = box[3];
  ASSERT_GT(height, 10) << rect;
  settle(300ms);

  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
  const Look closed = look_of_screen(ox + left + 2, oy + top + 2, width - 4, height - 4);
  EXPECT_LT(luminance(closed.ground), 0.05) << "closed: " << describe(closed);
  EXPECT_GE(closed.text_contrast, 4.5) << "closed: " << describe(closed);

  GtkWidget* main_window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  fake_click(ox + left + width / 2, oy + top + height / 2, [] { settle(30ms); });
  GtkWidget* popup = nullptr;
  ASSERT_TRUE(pump_until([&] { return (popup = shown_popup(main_window)) != nullptr; }, 5s)) << "a click opens the list";
  settle(400ms);  // drawn, and no longer growing into place
  popup = shown_popup(main_window);
  ASSERT_NE(popup, nullptr);
  int px = 0, py = 0;
  gdk_window_get_origin(gtk_widget_get_window(popup), &px, &py);
  const int pw = gtk_widget_get_allocated_width(popup), ph = gtk_widget_get_allocated_height(popup);
  const Look open = look_of_screen(px, py, pw, ph);
  EXPECT_LT(luminance(open.ground), 0.05) << "open (" << pw << "x" << ph << "): " << describe(open);
  EXPECT_GE(open.text_contrast, 4.5) << "open (" << pw << "x" << ph << "): " << describe(open);

  fake_escape([] { settle(30ms); });
  EXPECT_TRUE(pump_until([&] { return shown_popup(main_window) == nullptr; }, 5s)) << "Escape closes the list";
  page_run(view, "document.getElementById('dark-probe')?.remove(); return 0;");
}

}  // namespace
}  // namespace vorn::testing
