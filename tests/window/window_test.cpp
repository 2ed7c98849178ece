// The GTK shell in a real window under Xvfb: the console served from the embedded table,
// the page bridge both ways, the navigation guard, other origins, close and exit requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_input.h"
#include "shell/nav_guard.h"
#include "window_support.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace vorn::testing {
namespace {

// The shell handlers registered in SetUpTestSuite write here and the tests read it. Entries pile
// up across tests, so a test compares with a count or size it took beforehand instead of expecting
// an empty list.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> url_drops;
  std::vector<shell::RunEvent> run_events;
  std::vector<shell::WindowEventKind> window_events;
  bool prevent_close = false;
};
Recorded& rec() {
  static Recorded r;
  return r;
}

// Each name is 40 x's plus é, a quote and a backslash, 43 characters once the page has decoded it.
// The last three make both the escaping and the UTF-8 handling matter over the whole reply.
std::string big_reply() {
  // About 6 MB of JSON: an array of records like a large library's.
  json arr = json::array();
  std::string name(40, 'x');
  for (int i = 0; i < 60000; ++i) arr.push_back({{"id", i}, {"name", name + "\u00e9\"\\"}, {"secs", i * 0.5}});
  return arr.dump();
}

// The commands the page has sent, in order.
std::mutex invoked_mu;
// Guarded by invoked_mu and not cleared between tests, so a search through it also sees commands
// from earlier tests.
std::vector<std::pair<std::string, json>> invoked;

// Returns a copy, so a caller can walk the list without holding the lock while further commands
// arrive.
std::vector<std::pair<std::string, json>> invoked_commands() {
  std::lock_guard lock(invoked_mu);
  return invoked;
}

// Each command name selects one way of answering: at once, late from another thread, with an
// error, twice, by throwing or not at all. The call is recorded first, so commands that end in an
// error are logged too.
void test_handler(const std::string& cmd, json args, shell::Responder reply) {
  {
    // The inner scope drops the lock before any reply is made. The mutex is not recursive, so a
    // reply that led back to this log would otherwise deadlock.
    std::lock_guard lock(invoked_mu);
    invoked.emplace_back(cmd, args);
  }
  if (cmd == "echo") {
    reply(args.dump());
  } else if (cmd == "echo_later") {
    // The handler returns long before the 20 ms are over, so args and reply are captured by value.
    // The answer then comes from a thread other than the one that received the command.
    std::thread([args, reply] {
      std::this_thread::sleep_for(20ms);
      reply(args.dump());
    }).detach();
  } else if (cmd == "fail") {
    reply(Error("media not found"));
  } else if (cmd == "twice") {
    // InvokeAnswersJsonOrTheErrorText expects 1 here: the first answer settles the call and the
    // second has no effect.
    reply(std::string("1"));
    reply(std::string("2"));
  } else if (cmd == "null") {
    reply(std::string("null"));
  } else if (cmd == "big") {
    // Built on the first call and kept, so a later call spends no time on generating the text.
    static const std::string big = big_reply();
    reply(big);
  } else if (cmd == "throws") {
    // The page is expected to see "Command throws failed", not the exception's own text.
    throw std::runtime_error("boom");
  } else if (cmd == "silent") {
    // drops the responder without answering
  } else {
    // Commands that the console page sends by itself land here as well. They get an error, but are
    // already in the log, which is how the link drop test finds add_remote_media.
    reply(Error(fmt::format("Command {} not found", cmd)));
  }
}

// All tests share the one shell from window_shell(), so what a test leaves behind, such as a
// foreign page or a closed window, has to be put right by the next SetUp.
class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& sh = window_shell();
    // The static initialiser runs once per process. If the suite were set up again, as with
    // repeated runs, registering the handlers a second time would record each event twice.
    static bool once = [&] {
      sh.set_run_event_handler([](shell::RunEvent& ev) {
        std::lock_guard lock(rec().mu);
        rec().run_events.push_back(ev);
        // Exit requests are recorded and then refused, so that asking for an exit or closing the
        // last window does not end the shell the remaining tests need.
        if (ev.kind == shell::RunEventKind::ExitRequested) ev.prevent_exit();
      });
      sh.add_window_event_handler([](shell::WindowEvent& ev) {
        std::lock_guard lock(rec().mu);
        rec().window_events.push_back(ev.kind);
        if (ev.kind == shell::WindowEventKind::CloseRequested && rec().prevent_close) ev.prevent_close();
      });
      sh.listen(std::string(shell::kUrlDroppedEvent), [](const std::string& p) {
        std::lock_guard lock(rec().mu);
        rec().url_drops.push_back(p);
      });
      return true;
    }();
    (void)once;
  }
  // The handler is installed anew for each test because one test removes it. ensure_console covers
  // tests that navigated away or lost the window.
  void SetUp() override {
    sh.set_invoke_handler(test_handler);
    ASSERT_TRUE(ensure_console(sh));
  }
  // Asked from the shell at each use and not cached: it is null once the window has gone, and a
  // new window follows later.
  WebKitWebView* view() { return sh.web_view(); }
  // The body may use await, return and args. The result comes back as JSON text, so a string
  // result is compared with its quotes, as in "\"0.5.1\"".
  std::string run(const std::string& body, const json& args = nullptr) { return page_run(view(), body, args); }
  // Folds both outcomes of the promise into one object, {ok: value} or {err: text}, so a test can
  // compare the whole answer. Null args become undefined, meaning a call without arguments. An
  // undefined result is replaced by a marker, since JSON would drop the key.
  json invoke(const std::string& cmd, const json& args) {
    std::string out = run(
        "return await window.__vorn.invoke(args.cmd, args.args === null ? undefined : args.args)"
        ".then(v => ({ok: v === undefined ? '<undefined>' : v}), e => ({err: e}));",
        {{"cmd", cmd}, {"args", args}});
    auto j = json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
  }
  std::vector<std::string> url_drops() {
    std::lock_guard lock(rec().mu);
    return rec().url_drops;
  }

  shell::GtkWebKitShell& sh = window_shell();
};

TEST_F(Window, ServesTheConsoleAndAnswersItsVersion) {
  EXPECT_EQ(run("return document.title;"), "\"VORN Ziru\"");
  EXPECT_EQ(run("return await window.__vorn.version();"), "\"0.5.1\"");
  EXPECT_EQ(run("return document.getElementById('app') !== null;"), "true");
  // Every file comes from the table; a path that names none gets the page shell.
  EXPECT_EQ(run("const r = await fetch('/VORN_Ziru.png'); return [r.status, r.headers.get('content-type'),"
                " (await r.arrayBuffer()).byteLength > 1000];"),
            "[200,\"image/png\",true]");
  EXPECT_EQ(run("const t = await (await fetch('/no/such/file')).text(); return t.includes('<title>VORN Ziru</title>');"),
            "true");
  // The bridge object cannot be replaced by the page's own script.
  EXPECT_EQ(run("try { window.__vorn = 1; } catch (e) {} return typeof window.__vorn.invoke;"), "\"function\"");
  EXPECT_NE(sh.window_xid(), 0u);
}

TEST_F(Window, InvokeAnswersJsonOrTheErrorText) {
  // Holds what breaks when JSON is pasted carelessly into a script: quotes, backslashes, the line
  // separator U+2028 and a closing script tag, along with a null inside a nested object.
  const json rich = {{"id", "a\"b\\c"}, {"startSecs", 1.25}, {"u", "\u00e9\u2028</script>"}, {"list", {1, 2, 3}},
                     {"nested", {{"k", nullptr}}}};
  struct Case {
    const char* cmd;
    json args;
    json expect;
  };
  // The silent and throws rows matter most: the page's promise must still settle with an error
  // when the handler gives no answer. The last row passes an array, which is refused because
  // arguments must be an object.
  const Case cases[] = {
      {"echo", rich, {{"ok", rich}}},
      {"echo_later", rich, {{"ok", rich}}},
      {"echo", nullptr, {{"ok", json::object()}}},  // no arguments: an empty object
      {"null", json::object(), {{"ok", nullptr}}},
      {"fail", json::object(), {{"err", "media not found"}}},
      {"twice", json::object(), {{"ok", 1}}},
      {"nope", json::object(), {{"err", "Command nope not found"}}},
      {"silent", json::object(), {{"err", "Command silent gave no answer"}}},
      {"throws", json::object(), {{"err", "Command throws failed"}}},
      {"echo", json::array({1}), {{"err", "invalid args for command echo: expected an object"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(invoke(c.cmd, c.args), c.expect);
  }
  // Without a handler every command is unknown.
  sh.set_invoke_handler(nullptr);
  // Same wording as test_handler's fallback, but here the shell itself produces it. The next SetUp
  // puts the handler back.
  EXPECT_EQ(invoke("get_full_state", json::object()), json({{"err", "Command get_full_state not found"}}));
}

TEST_F(Window, MalformedMessagesAreRejectedNotThrown) {
  struct Case {
    const char* message;  // script expression posted as is
    const char* error;
  };
  // These go straight to the message handler, past the checks in window.__vorn.invoke. 42 is a
  // number instead of JSON text, and 1e400 is well-formed JSON but too large for a double, whose
  // limit is about 1.8e308.
  const Case cases[] = {
      {"'{not json'", "invalid invoke message"},
      {"42", "invalid invoke message"},
      {"JSON.stringify({token: 'guess', cmd: 'echo'})", "invocation refused: the page is not the console"},
      {"'{\"cmd\":\"echo\",\"args\":{\"n\":1e400}}'", "invalid invoke message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string out = run(std::string("return await window.webkit.messageHandlers.vorn.postMessage(") + c.message +
                          ").then(r => r, e => 'rejected ' + e);");
    // A refused message still resolves the promise, with "e" followed by the error text. A real
    // rejection would come back as "rejected ..." and fail the comparison.
    EXPECT_EQ(out, json(std::string("e") + c.error).dump());
  }
}

TEST_F(Window, LargeReplyRoundTrips) {
  run("await window.__vorn.invoke('big'); return 0;");  // builds the reply once
  // The timing is taken in the page around the second call, so it covers the transfer and parsing
  // but not the building of the reply. It is printed and not checked, as it depends on the
  // machine.
  std::string out = run(
      "const t0 = performance.now(); const v = await window.__vorn.invoke('big');"
      " return [v.length, v[59999].name.length, performance.now() - t0];");
  auto j = json::parse(out, nullptr, false);
  ASSERT_TRUE(j.is_array()) << out;
  EXPECT_EQ(j[0], 60000);
  EXPECT_EQ(j[1], 43);
  std::cout << "[ info ] 6 MB reply round trip: " << j[2].get<double>() << " ms\n";
}

// The 20 calls are not awaited, so the script returns at once and the reload starts while their
// threads are still sleeping.
TEST_F(Window, AnswersForAPageThatWentAwayAreDropped) {
  // Calls in flight while the page reloads: their answers arrive for a page that is gone.
  run("for (let i = 0; i < 20; ++i) window.__vorn.invoke('echo_later', {i}); return 0;");
  webkit_web_view_reload(view());
  // A condition that stays false makes pump_until run the main loop for the whole time given. 100
  // ms outlasts the 20 ms delay of echo_later, so the late answers fall into this stretch.
  pump_until([] { return false; }, 100ms);
  ASSERT_TRUE(ensure_console(sh));
  pump_until([] { return false; }, 100ms);
  // A fresh call must get its own answer, not one left over from the old page.
  EXPECT_EQ(invoke("echo", {{"after", true}}), json({{"ok", {{"after", true}}}}));
}

TEST_F(Window, EventsReachThePageVerbatimFromAnyThread) {
  ASSERT_EQ(run("window.__got = []; window.__off = window.__vorn.listen('probe', (e) =>"
                " window.__got.push([e.event, JSON.stringify(e.payload)])); return true;"),
            "true");
  // Each entry is JSON text, handed to emit as it is. Together they cover an object, a string with
  // line separators and script tags, a number, null and a nested array.
  const std::vector<std::string> payloads = {
      R"({"source":"download","severity":"error","message":"quote \" backslash \\ end"})",
      "\"\u2028 line separator \u2029 and </script><script>alert(1)</script>\"",
      "0.25",
      "null",
      "[\"\u00e9\",{\"a\":[]}]",
  };
  std::thread::id listener_thread;
  // Writing listener_thread without a lock is fine because the join below orders the write before
  // the read. The listener must be removed before the local variable it captures goes out of
  // scope.
  uint64_t id = sh.listen("probe", [&](const std::string&) { listener_thread = std::this_thread::get_id(); });
  std::thread emitter([&] {
    for (auto& p : payloads) sh.emit("probe", p);
  });
  const auto emitter_id = emitter.get_id();
  // The main loop does not run during this join, so emit has to return without waiting for the
  // page. If it waited, the test would hang here.
  emitter.join();
  sh.unlisten(id);
  EXPECT_EQ(listener_thread, emitter_id);  // back-end listeners run on the emitting thread

  ASSERT_TRUE(pump_until([&] { return run("return window.__got.length;") == std::to_string(payloads.size()); }));
  auto got = json::parse(run("return window.__got;"));
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(got[i][0], "probe");
    // Compared as parsed values, since JSON.stringify in the page may write the same value with
    // different escapes or number formatting.
    EXPECT_EQ(json::parse(got[i][1].get<std::string>()), json::parse(payloads[i])) << payloads[i];
  }
  // An event without payload, and nothing after unlisten.
  sh.emit("probe", "");
  ASSERT_TRUE(pump_until([&] { return run("return window.__got.length;") == std::to_string(payloads.size() + 1); }));
  EXPECT_EQ(run("return window.__got[window.__got.length - 1][1] === undefined;"), "true");
  run("window.__off(); return 0;");
  sh.emit("probe", "1");
  // Nothing is expected to happen, so the loop runs for the full 200 ms to give a wrongly
  // delivered event time to show up.
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(run("return window.__got.length;"), std::to_string(payloads.size() + 1));
}

TEST_F(Window, RefusedNavigationsKeepTheConsoleAndReportWebLinks) {
  // Earlier tests may have added reports, so all later checks count from here.
  const size_t before = url_drops().size();
  run("window.__drops = []; window.__vorn.listen('url-dropped', (e) => window.__drops.push(e.payload)); return 0;");
  run("window.location.href = 'http://Example.COM'; return 0;");
  ASSERT_TRUE(pump_until([&] { return url_drops().size() == before + 1; }));
  // The address is reported in normalised form: the host in lower case and the empty path as a
  // slash. The payload is JSON text, hence the inner quotes.
  EXPECT_EQ(url_drops().back(), "\"http://example.com/\"");
  for (int drop = 0; drop < 2; ++drop) {  // the same link twice: two reports
    run("window.location.assign('https://vimeo.com/1'); return 0;");
    // The first pass waits for before + 2 and the second for before + 3, so a link suppressed as a
    // repeat would time out here.
    ASSERT_TRUE(pump_until([&] { return url_drops().size() == before + 2 + drop; }));
    EXPECT_EQ(url_drops().back(), "\"https://vimeo.com/1\"");
  }
  run("window.location.href = 'file:///etc/passwd'; return 0;");
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(url_drops().size(), before + 3);  // refused silently
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), "vorn://localhost/");
  // The list lives in the page's own window object, so finding all three entries also shows that
  // the page was not reloaded by the refused navigations.
  EXPECT_EQ(run("return window.__drops;"), R"(["http://example.com/","https://vimeo.com/1","https://vimeo.com/1"])");
}

// A one-page HTTP server on the loopback, as any local service could be.
class LocalSite {
 public:
  // The port is left at zero in the bind address, so the kernel picks a free one and getsockname
  // reads it back. The thread starts last, when the socket is already listening, and gives the
  // same page for any path, one connection at a time.
  LocalSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The way out of the loop: the destructor shuts the listening socket down, which makes the
        // blocked accept fail.
        if (c < 0) return;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        const std::string body = "<!doctype html><html><head><title>other</title></head><body>other</body></html>";
        const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  ~LocalSite() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Must come after the shutdown above. The thread would otherwise stay in accept and the join
    // would not return. It also uses this object's members, so it has to end before they go.
    th_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
};

TEST_F(Window, TheConsoleReachesTheLocalHostOverHttp) {
  // Thumbnails, media and the live still come from the remote-control server on the local
  // host: a secure console page must not block them as mixed content.
  LocalSite site;
  const std::string address = "http://localhost:" + std::to_string(site.port()) + "/files/x.jpg";
  // The server sends no CORS headers, so a normal fetch would fail for that reason alone. With
  // no-cors the reply is opaque but the fetch resolves, and an error then means the load itself
  // was blocked.
  EXPECT_EQ(run("try { await fetch(args.url, {mode: 'no-cors'}); return 'loaded'; } catch (e) { return String(e); }",
                {{"url", address}}),
            "\"loaded\"");
}

TEST_F(Window, TheConsolesOwnRequestsPassTheRemoteControlGuard) {
  // The real server, which refuses any page of another origin: the console's stills and
  // thumbnails, fetched from its vorn://localhost page, must still load.
  const auto port = start_guarded_server();
  ASSERT_NE(port, 0);
  const std::string still = "http://localhost:" + std::to_string(port) + "/preview/frame?t=1";
  // Waiting for naturalWidth proves that a picture arrived and was decoded, not merely that some
  // response came. A refusal shows up as onerror.
  EXPECT_EQ(run("return await new Promise(done => { const i = new Image(); i.onload = () => done(i.naturalWidth);"
                " i.onerror = () => done('refused'); i.src = args.url; });",
                {{"url", still}}),
            "160");
}

TEST_F(Window, PagesOfOtherOriginsCannotInvokeNorHearEvents) {
  LocalSite site;
  const std::string address = "http://localhost:" + std::to_string(site.port()) + "/";
  webkit_web_view_load_uri(view(), address.c_str());  // the guard lets the local host through
  // Both conditions are needed: the load must be over, and the title must be that of the new page
  // and not the console's.
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view()) && run("return document.title;") == "\"other\""; }));
  EXPECT_EQ(run("return typeof window.__vorn;"), "\"undefined\"");
  // The raw message handler can be reached from this page even though window.__vorn is absent, so
  // the refusal has to come from the shell's own check.
  EXPECT_EQ(run("return await window.webkit.messageHandlers.vorn.postMessage("
                "JSON.stringify({token: 'guess', cmd: 'echo', args: {}})).then(r => r, e => 'rejected');"),
            "\"einvocation refused: the page is not the console\"");
  // A page that plants its own receiver hears nothing.
  run("window.__vorn = { _emit: () => { window.__heard = true; } }; return 0;");
  sh.emit("probe", "1");
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(run("return window.__heard === true;"), "false");
}

// A file manager's drag: a small window offering text/uri-list, dragged onto the console.
class DragSource {
 public:
  explicit DragSource(std::string uris) : uris_(std::move(uris)) {
    // A popup window is not placed by a window manager, so it stays at 0,0 and the drag from 60,60
    // starts in the middle of its 120 by 120 area.
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(window_), 120, 120);
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_set_size_request(box, 120, 120);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    // GTK asks for the data when the target wants it, not when the drag begins. The handler reads
    // uris_ through the raw pointer, so this object must stay alive until the drop has been
    // delivered.
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
                       auto& text = static_cast<DragSource*>(self)->uris_;
                       gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                                              reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), box);
    gtk_widget_show_all(window_);
  }
  // Destroying the window takes the event box and its signal handler along, so no later request
  // can reach the dead object.
  ~DragSource() { gtk_widget_destroy(window_); }

 private:
  std::string uris_;
  GtkWidget* window_;
};

TEST_F(Window, FilesDroppedOntoTheWindowReachThePageAsPaths) {
  std::vector<std::string> backend;
  uint64_t id = sh.listen(std::string(shell::kFileDropEvent), [&](const std::string& p) { backend.push_back(p); });
  run("window.__files = []; window.__vorn.listen('file-drop', (e) => window.__files.push(e.payload.paths)); return 0;");
  {
    // Two entries in one drop must give one event with both paths. Percent escapes are decoded,
    // a%20b.mp4 to "a b.mp4" and c%23.wav to "c#.wav", and the host localhost counts as local.
    DragSource source("file:///clips/a%20b.mp4\r\nfile://localhost/clips/c%23.wav\r\n");
    pump_until([] { return false; }, 200ms);
    // The drag source and the shell live in this same process, so the callback keeps the main loop
    // turning during the drag. Without that neither side could handle the pointer events.
    fake_pointer_drag(60, 60, 640, 400, [] { pump_until([] { return false; }, 30ms); });
    ASSERT_TRUE(pump_until([&] { return !backend.empty(); }, 5s));
  }
  sh.unlisten(id);
  EXPECT_EQ(backend, std::vector<std::string>{R"({"paths":["/clips/a b.mp4","/clips/c#.wav"]})"});
  ASSERT_TRUE(pump_until([&] { return run("return window.__files.length;") == "1"; }));
  EXPECT_EQ(run("return window.__files[0];"), R"(["/clips/a b.mp4","/clips/c#.wav"])");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), "vorn://localhost/");  // the console stays

  // A web link dragged from a browser is not a file: the console's bay takes it and asks
  // for the link to be added (where no page element takes it, the web view refuses the
  // navigation and reports the link instead). Either way it becomes a clip, never a file.
  const size_t drops = url_drops().size();
  const std::string link = "https://www.youtube.com/watch?v=abc";
  // Accepts either route: one new report that equals the link, or an add_remote_media command
  // whose arguments contain it. Searching the dumped text avoids depending on the argument names,
  // and works because nothing in this link is escaped in JSON.
  auto link_taken = [&] {
    if (url_drops().size() == drops + 1) return url_drops().back() == "\"" + link + "\"";
    for (const auto& [cmd, args] : invoked_commands()) {
      if (cmd == "add_remote_media" && args.dump().find(link) != std::string::npos) return true;
    }
    return false;
  };
  {
    DragSource source(link + "\r\n");
    pump_until([] { return false; }, 200ms);
    fake_pointer_drag(60, 60, 640, 400, [] { pump_until([] { return false; }, 30ms); });
    ASSERT_TRUE(pump_until(link_taken, 5s));
  }
  // Still the one entry from the first drop: the link did not arrive as a file.
  EXPECT_EQ(run("return window.__files.length;"), "1");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), "vorn://localhost/");
}

TEST_F(Window, ExitAndCloseRequestsGoThroughTheHandlers) {
  // Takes the lock itself, so it must not be called while rec().mu is held.
  auto count = [](shell::RunEventKind k) {
    std::lock_guard lock(rec().mu);
    size_t n = 0;
    for (auto& e : rec().run_events) n += (e.kind == k);
    return n;
  };
  const size_t exits = count(shell::RunEventKind::ExitRequested);
  ASSERT_TRUE(sh.request_exit(7).ok());
  ASSERT_TRUE(pump_until([&] { return count(shell::RunEventKind::ExitRequested) == exits + 1; }));
  {
    std::lock_guard lock(rec().mu);
    EXPECT_EQ(rec().run_events.back().code, 7);
  }

  rec().prevent_close = true;
  sh.request_close();
  pump_until([] { return false; }, 200ms);
  // The close request was refused by the window event handler, so the window must still exist
  // after the loop has had 200 ms to act on it.
  EXPECT_TRUE(sh.has_window());

  rec().prevent_close = false;
  sh.request_close();
  ASSERT_TRUE(pump_until([&] { return !sh.has_window(); }));
  // Closing the last window raises an exit request of its own, the second after request_exit(7),
  // this time with code 0.
  ASSERT_TRUE(pump_until([&] { return count(shell::RunEventKind::ExitRequested) == exits + 2; }));
  {
    std::lock_guard lock(rec().mu);
    EXPECT_EQ(rec().run_events.back().code, 0);  // the last window went
    EXPECT_EQ(rec().window_events.back(), shell::WindowEventKind::Destroyed);
  }
  EXPECT_EQ(sh.web_view(), nullptr);
  sh.emit("probe", "1");  // no window: dropped, never blocks
  // The handlers belong to the shell and not to the window, so they need no new registration here.
  ASSERT_TRUE(ensure_console(sh));  // a new window serves the console again
  EXPECT_EQ(run("return document.title;"), "\"VORN Ziru\"");
}

}  // namespace
}  // namespace vorn::testing
