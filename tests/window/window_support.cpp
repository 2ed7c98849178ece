/*
 * Drives one GTK shell window from test code that runs on the same thread as its event loop.
 * Waiting therefore means turning the default main context, and both script calls and page loading
 * rest on that one wait loop. A script call starts asynchronously, and its callback fills a record
 * that the loop watches. The window must exist and the console be loaded before scripts can count
 * on its globals.
 */
#include "window_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vorn::testing {

// The predicate is tested before the clock, so one that already holds succeeds even with a zero
// limit. It may itself pump, as ensure_console's does through page_run.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A ticking source so a blocking iteration wakes to look at the clock.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

namespace {

struct JsCall {
  bool done = false;
  std::string out;
};

void on_js_done(GObject* source, GAsyncResult* res, gpointer data) {
  auto* call = static_cast<JsCall*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (err) {
    call->out = std::string("error: ") + err->message;
    g_error_free(err);
  } else {
    gchar* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
    // Results are JSON text, so a returned string keeps its quotes; undefined has no JSON form and
    // gets a bare word.
    call->out = json ? json : "undefined";
    g_free(json);
  }
  if (v) g_object_unref(v);
  call->done = true;
}

}  // namespace

std::string page_run(WebKitWebView* view, const std::string& body, const nlohmann::json& args) {
  JsCall call;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  // The arguments travel as one JSON string and are parsed in the page, which spares mapping each
  // JSON type to a GVariant.
  g_variant_dict_insert_value(&dict, "argsJson", g_variant_new_string(args.dump().c_str()));
  const std::string wrapped = "const args = JSON.parse(argsJson);\n" + body;
  webkit_web_view_call_async_javascript_function(view, wrapped.c_str(), -1, g_variant_dict_end(&dict), nullptr, nullptr,
                                                 nullptr, on_js_done, &call);
  if (!pump_until([&] { return call.done; })) return "error: timed out";
  return call.out;
}

shell::GtkWebKitShell& window_shell() {
  static shell::GtkWebKitShell* sh = [] {
    shell::GtkShellOptions opts;
    // Inside the display's private runtime folder, which goes when the display does.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty variable counts as unset. The process id in the folder name keeps test processes
    // running at once apart.
    const std::filesystem::path base = runtime && *runtime ? runtime : std::filesystem::temp_directory_path();
    opts.data_dir = (base / ("vorn-window-test-" + std::to_string(::getpid()))).string();
    auto* s = new shell::GtkWebKitShell(opts);
    // The process must outlive a closed window: every exit request is held back.
    s->set_run_event_handler([](shell::RunEvent& ev) {
      if (ev.kind == shell::RunEventKind::ExitRequested) ev.prevent_exit();
    });
    return s;
  }();
  return *sh;
}

bool ensure_console(shell::GtkWebKitShell& sh) {
  if (!sh.has_window() && !sh.create_window(shell::WindowConfig{}).ok()) return false;
  WebKitWebView* view = sh.web_view();
  if (!view) return false;
  const char* uri = webkit_web_view_get_uri(view);
  // A page already under this prefix is not loaded again, so its state carries over between tests.
  if (!uri || std::string(uri).rfind("vorn://localhost/", 0) != 0) webkit_web_view_load_uri(view, "vorn://localhost/");
  return pump_until([&] {
    return !webkit_web_view_is_loading(view) && page_run(view, "return typeof window.__vorn;") == "\"object\"";
  });
}

}  // namespace vorn::testing
