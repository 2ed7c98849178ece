/*
 * Runs the console in a single GTK window holding a WebKit view. init prepares locale, display and
 * web context; create_window builds the view, connects the callbacks and loads the start page,
 * whose files on_scheme_request serves. The callbacks receive the Impl as a raw pointer, so it
 * must outlive the web context, the view and queued calls. Widgets belong to the loop thread,
 * which other threads reach through invoke_on_main or post_main. Closing goes through
 * close_requested to destroy_window, which also starts the exit.
 */
#include "shell/gtk/gtk_shell.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/gtk/impl.h"
#include "shell/nav_guard.h"
#include "shell/url.h"

namespace vorn::shell {
namespace {

constexpr const char* kDevtoolsEnv = "VORN_DEVTOOLS";

// A HOME that is unset or not valid UTF-8 gives a directory under /tmp.
std::string default_data_dir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home && is_valid_utf8(home)) ? home : "/tmp";
  return (base / ".local/share/vorn-ziru").string();
}

// Both scheme and host must match; a null or unparsable address counts as foreign. Asset serving
// and event delivery both depend on this test.
bool is_console_origin(const char* uri) {
  if (!uri) return false;
  auto u = parse_url(uri);
  return u && u->scheme == kConsoleScheme && u->host && *u->host == kConsoleHost;
}

// Gives the caller a reference to release, or null when the data is empty or cannot be decoded.
GdkPixbuf* load_icon(std::string_view png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pix = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pix = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so it needs a reference of its own to survive the unref of the
    // loader below.
    if (pix) g_object_ref(pix);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pix;
}

// --- the console's files on vorn://localhost/ ---

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkWebKitShell::Impl*>(data);
  guarded("serving an asset", [&] {
    // WebKit does not take over the error, so it is freed here after the request is finished with
    // it.
    auto fail = [&](const char* why) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
    };
    if (!is_console_origin(webkit_uri_scheme_request_get_uri(request))) return fail("no such host");
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Decoding comes before the lookup because table keys are plain paths: "/a%20b.js" has to be
    // looked up as "a b.js".
    const Asset* asset = resolve_request(*impl->ctx, percent_decode(path ? path : "/"));
    if (!asset) return fail("no such file");
    auto bytes = decompress(*asset);
    if (!bytes) {
      app_log().error("[shell] {:#}", bytes.error());
      return fail("unreadable asset");
    }
    // The string moves to the heap so that the GBytes can use its buffer without a copy; the free
    // function deletes it when the last reference goes, which may be after this callback has
    // returned.
    auto* body = new std::string(std::move(*bytes));
    GBytes* gb = g_bytes_new_with_free_func(body->data(), body->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
    // Taken from the asset found, not from the path asked for: "/settings" answered by index.html
    // must be sent as text/html.
    const std::string type(content_type_for(asset->path));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop the local references only; the stream keeps the bytes, the response the stream,
    // and the request the response, until WebKit has read it all.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gb);
  });
}

// --- navigation ---

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // Returning FALSE leaves response decisions to WebKit's default handling; the code below expects
  // a navigation decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* impl = static_cast<GtkWebKitShell::Impl*>(data);
  // Starts as a refusal, so an unparsable address or an exception swallowed by guarded blocks the
  // navigation.
  bool allow = false;
  guarded("deciding a navigation", [&] {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto url = parse_url(uri ? uri : "");
    // Also called for a new-window request, so the handler gets to see its address even though the
    // answer is overridden below.
    allow = url && impl->on_navigation(*url);
  });
  // The one window shows the console and nothing else: a page never opens a second one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) allow = false;
  if (allow) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
  // TRUE tells WebKit that the decision has been made here, whichever way it went.
  return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GtkWebKitShell::Impl*>(data);
  // If a handler throws, guarded logs it and the window stays open, because TRUE is returned
  // regardless.
  guarded("a close request", [&] { impl->close_requested(); });
  return TRUE;  // the shell destroys the window itself once the handlers let it
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  // The console must come back by itself: an operator on air has no reload button.
  app_log().error("[shell] the console's web process ended ({}); reloading",
                  reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  webkit_web_view_reload(view);
}

// --- automation (WebKitWebDriver) ---

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  // The driver is given the existing view, not a new one; create_window has marked it as
  // controlled by automation.
  return static_cast<GtkWebKitShell::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "vorn-ziru");
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that are missing from the version keep their zero: "1.4" is reported as 1.4.0.
  std::sscanf(kAppVersion, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

}  // namespace

// On the thread that owns the default main context fn runs at once, before this returns; from
// another thread it is queued. Callers holding locks that fn needs must use post_main instead. The
// heap copy is deleted by the destroy callback after the call.
void invoke_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        guarded("a call on the event-loop thread", *static_cast<std::function<void()>*>(p));
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Stops every exception here, since unwinding through GLib's C frames is not defined. The caller
// is not told of the failure, so any result that body sets needs a sensible value beforehand, as
// `allow` has in on_decide_policy.
void guarded(const char* what, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    log_escaped(std::current_exception(), std::source_location::current());
    app_log().error("[shell] {} failed", what);
  }
}

GtkWebKitShell::GtkWebKitShell(GtkShellOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->opts = std::move(opts);
  // Made once per shell, before any view exists, so the token stays the same across page reloads.
  impl_->token = make_bridge_token();
}

// Defined here and not in the class because deleting through the unique_ptr needs the complete
// Impl type.
GtkWebKitShell::~GtkWebKitShell() = default;

// Can be called repeatedly: run and create_window both do so, and the second call returns at once.
// The flag is set at the very end, so a call that failed to open the display starts over next
// time.
Status GtkWebKitShell::init() {
  Impl& m = *impl_;
  if (m.initialized) return {};
  m.ctx = m.opts.context ? m.opts.context : &installed_context();

  // GTK must not take the numeric locale from the environment: libmpv refuses to start
  // unless LC_NUMERIC is "C". The other categories follow the environment.
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  gtk_disable_setlocale();
  // GDK names its hidden client-leader window after the application: it carries the
  // program's identity, so that only the console window bears the title "VORN Ziru" and a
  // tool that finds the window by that name reaches the one that takes a close request.
  const std::string identity(m.ctx->identifier);
  g_set_prgname(identity.c_str());
  g_set_application_name(identity.c_str());
  // Unlike gtk_init, this variant returns on failure instead of ending the process, which lets the
  // caller report the error.
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  // Set once more so that LC_NUMERIC is "C" whatever ran during GTK's initialisation.
  std::setlocale(LC_NUMERIC, "C");
  // The open list of a drop-down is a GTK popup drawn by the desktop theme, not by the page:
  // the theme's dark variant keeps it as dark as the console around it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // This thread keeps the default main context for good, so a call from another thread
  // can only ever be queued to it, never run on the caller.
  g_main_context_acquire(g_main_context_default());

  if (GdkPixbuf* icon = load_icon(m.ctx->icon_png)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  const std::filesystem::path base = m.opts.data_dir.empty() ? default_data_dir() : m.opts.data_dir;
  const std::string data = (base / "webview" / "data").string();
  const std::string cache = (base / "webview" / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  m.web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // This model keeps caching to a minimum; the console's files come out of the embedded table
  // anyway.
  webkit_web_context_set_cache_model(m.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(kConsoleScheme);
  // Has to be registered before create_window loads the first console address. No destroy callback
  // is given for &m: the Impl remains owned by the shell.
  webkit_web_context_register_uri_scheme(m.web_context, scheme.c_str(), on_scheme_request, &m, nullptr);
  // Module scripts and fetch on a custom scheme work only when it counts as secure and
  // CORS-enabled.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (m.opts.automation) {
    webkit_web_context_set_automation_allowed(m.web_context, TRUE);
    g_signal_connect(m.web_context, "automation-started", G_CALLBACK(on_automation_started), &m);
  }
  m.initialized = true;
  return {};
}

// Does not return: each path ends in exit_process, with 101 for a failed start and 0 once the loop
// has ended. The handler is stored first so that it is in place before the loop delivers Ready.
void GtkWebKitShell::run(RunEventHandler on_run_event) {
  set_run_event_handler(std::move(on_run_event));
  if (auto st = init(); !st) {
    try {
      panic(st.error().plain());
    } catch (...) {
    }
    exit_process(101);
  }
  // The setup routine runs from inside the loop, as soon as it turns.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* sh = static_cast<GtkWebKitShell*>(p);
        try {
          // Setup finishes before Ready is delivered, so the handler can count on what setup
          // created. A failed setup panics and skips Ready.
          if (sh->setup_) {
            auto st = sh->setup_(*sh);
            if (!st) panic(st.error().plain());
          }
          RunEvent ready{RunEventKind::Ready};
          if (sh->on_run_) sh->on_run_(ready);
        } catch (const Panic&) {
          // A Panic exits without being logged here, while any other exception is logged first.
          // Both must be caught, as the caller is GLib's C code.
          exit_process(101);
        } catch (...) {
          log_escaped(std::current_exception(), std::source_location::current());
          exit_process(101);
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  exit_process(0);
}

Status GtkWebKitShell::create_window(const WindowConfig& cfg) {
  Impl& m = *impl_;
  // Makes the call work before run as well; after the first success it costs nothing.
  if (auto st = init(); !st) return st;
  if (m.window) return Error(fmt::format("a window labelled {} already exists", m.label));
  m.label = cfg.label;
  // Without a handler from the caller, the default guard decides, so on_decide_policy has a
  // function to call.
  m.on_navigation = cfg.on_navigation ? cfg.on_navigation : navigation_guard(*this);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Done before the view exists, so that the bridge is in place when the first page loads.
  m.install_bridge(ucm);
  // These properties can be given only at construction, hence g_object_new and not setters
  // afterwards.
  m.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m.web_context, "user-content-manager", ucm,
                                        "is-controlled-by-automation", m.opts.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);

  WebKitSettings* settings = webkit_web_view_get_settings(m.view);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  const char* devtools = std::getenv(kDevtoolsEnv);
  // Unset, empty and "0" mean off; any other value, even "no", turns the developer tools on.
  const bool dev = devtools && *devtools && std::string_view(devtools) != "0";
  webkit_settings_set_enable_developer_extras(settings, dev);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, dev);

  g_signal_connect(m.view, "decide-policy", G_CALLBACK(on_decide_policy), &m);
  g_signal_connect(m.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &m);
  m.install_file_drop();

  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(m.window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(m.window), cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(m.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(m.window, "delete-event", G_CALLBACK(on_delete_event), &m);
  gtk_container_add(GTK_CONTAINER(m.window), GTK_WIDGET(m.view));
  gtk_widget_show_all(m.window);

  // The GDK window exists only once the widget has been realised, which showing it does, so the id
  // cannot be read earlier.
  m.xid = x11_window_id(gtk_widget_get_window(m.window));
  m.has_window = true;

  const std::string start = std::string(kConsoleScheme) + "://" + std::string(kConsoleHost) +
                            (cfg.url.empty() || cfg.url.front() != '/' ? "/" : "") + cfg.url;
  // Loaded after the signals are connected, so the very first navigation already passes through
  // on_decide_policy.
  webkit_web_view_load_uri(m.view, start.c_str());
  set_x11_window_icon(m.xid, m.ctx->icon_png);
  return {};
}

bool GtkWebKitShell::has_window() const { return impl_->has_window; }
uint64_t GtkWebKitShell::window_xid() const { return impl_->xid; }
WebKitWebView* GtkWebKitShell::web_view() const { return impl_->view; }

// Success means that the request was queued; the exit itself is handled later on the loop thread.
Status GtkWebKitShell::request_exit(int code) {
  post_main([this, code] { handle_exit_request(code); });
  return {};
}

// Takes the same route as the window's close button, so the close handlers can still refuse.
void GtkWebKitShell::request_close() {
  post_main([this] { impl_->close_requested(); });
}

void GtkWebKitShell::post_main(std::function<void()> fn) {
  // Always through the queue, even on the loop thread: the caller may hold locks that
  // fn would take.
  auto* heap = new std::function<void()>(std::move(fn));
  // Can be called from any thread. Calls posted at this same priority run in the order in which
  // they were queued.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        guarded("a posted call", *static_cast<std::function<void()>*>(p));
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkWebKitShell::emit_to_pages(std::string_view event, const std::string& payload_json) {
  if (!impl_->has_window) return;
  // The event and payload are copied because the call may run after the caller's strings are gone.
  // The window may close in the meantime; emit_now then finds a null view and drops the event.
  invoke_on_main([impl = impl_.get(), name = std::string(event), payload = payload_json] { impl->emit_now(name, payload); });
}

// --- Impl ---

void GtkWebKitShell::Impl::close_requested() {
  // A second request that was queued before the first one destroyed the window ends here.
  if (!window) return;
  if (!self->deliver_close_request(label)) return;
  destroy_window();
}

// The fields are cleared before the widget is destroyed, so code that runs during destruction or
// handles Destroyed finds no window and does not touch a dying view. The local pointer keeps the
// widget reachable for the destroy call. Destroyed is delivered before the exit request, so
// handlers hear of it first.
void GtkWebKitShell::Impl::destroy_window() {
  GtkWidget* w = window;
  has_window = false;
  xid = 0;
  window = nullptr;
  view = nullptr;
  forget_file_drag();
  gtk_widget_destroy(w);
  self->deliver_window_event(WindowEventKind::Destroyed, label);
  self->handle_exit_request(0);  // the last window is gone
}

// False without a view, and also while the view has no address or shows another origin.
bool GtkWebKitShell::Impl::console_shown() const { return view && is_console_origin(webkit_web_view_get_uri(view)); }

void GtkWebKitShell::Impl::emit_now(const std::string& event, const std::string& payload) {
  // Events carry the library; a page of any other origin never hears them.
  if (!console_shown()) return;
  auto valid = [](const std::string& s) -> std::string {
    // g_variant_new_string accepts only valid UTF-8, so bad bytes are replaced first and the event
    // still goes out.
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
    gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
  };
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  // The keys become the argument names inside the function, so they must match the `name` and
  // `payload` that kEmitFunctionBody uses. The payload travels as JSON text and is parsed by the
  // page.
  g_variant_dict_insert_value(&dict, "name", g_variant_new_string(valid(event).c_str()));
  g_variant_dict_insert_value(&dict, "payload", g_variant_new_string(valid(payload).c_str()));
  GVariant* args = g_variant_dict_end(&dict);
  const std::string body(kEmitFunctionBody);
  // The first null after args selects the page's own script world, where window.__vorn is looked
  // up. The call takes over the floating args, so they are not released here.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        // The result is of no interest, but finish must be called to collect it, and whichever of
        // value or error comes back has to be released.
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (v) g_object_unref(v);
        if (err) g_error_free(err);  // a page that is reloading simply misses the event
      },
      nullptr);
}

}  // namespace vorn::shell
