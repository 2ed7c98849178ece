// Requests as any client on the network may send them, through the whole route table:
// the guard, path matching and percent-decoding, method and value checks, the handlers,
// the WebSocket upgrade checks and the Range header. Every answer is a real status, no
// file outside the library is ever handed out, and a chosen range lies inside the file.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include "remote/files.h"
#include "remote/http/router.h"
#include "remote/routes.h"
#include "remote/ws.h"
#include "shell/headless.h"

using namespace vorn;
using namespace vorn::remote;

namespace {

struct Fixture {
  shell::HeadlessShell shell;
  ApiState api;

  Fixture() {
    char dir[] = "/tmp/vorn-fuzz-http.XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    ::setenv("HOME", dir, 1);
    State st;
    MediaItem a;
    a.id = "a0000000-0000-4000-8000-000000000001";
    a.name = "Alpha";
    a.kind = MediaKind::local_video;
    a.duration_secs = 12.5;
    a.available = true;
    st.media.push_back(a);
    Scene s;
    s.id = "51000000-0000-4000-8000-000000000001";
    s.name = "Scene 1";
    s.media_ids = {a.id, "gone"};
    st.scenes.push_back(s);
    st.active_scene_id = s.id;
    api.app_shell = &shell;
    api.library = std::make_shared<AsyncLocked<State>>(std::move(st));
    api.events = EventSender::create();
    api.access = std::make_shared<SharedAccessList>(std::in_place, load_access_list(std::string(dir) + "/acl.json"));
    rt::start();
  }
};

Outcome run(rt::Task<Outcome> task) {
  std::promise<Outcome> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      rt::io(), [&]() -> rt::Task<void> { done.set_value(co_await std::move(task)); },
      [&](std::exception_ptr ep) {
        if (ep) done.set_exception(ep);
      });
  return result.get();
}

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
constexpr const char* kHeaderNames[] = {"Host", "Range", "Connection", "Upgrade", "Sec-WebSocket-Key",
                                        "Sec-WebSocket-Version", "Sec-Fetch-Site", "Origin", "Content-Type"};
constexpr const char* kPrefixes[] = {"", "/api/", "/api/scenes/", "/api/clips/", "/api/media/", "/api/ws"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  FuzzedDataProvider in(data, size);
  http::Request req;
  req.method = in.ConsumeBool() ? kMethods[in.ConsumeIntegralInRange<int>(0, 5)] : in.ConsumeRandomLengthString(8);
  req.target = std::string(kPrefixes[in.ConsumeIntegralInRange<int>(0, 5)]) + in.ConsumeRandomLengthString(128);
  int headers = in.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < headers; ++i) {
    std::string name = in.ConsumeBool() ? kHeaderNames[in.ConsumeIntegralInRange<int>(0, 8)]
                                        : in.ConsumeRandomLengthString(16);
    req.headers.push_back({std::move(name), in.ConsumeRandomLengthString(64)});
  }
  static constexpr const char* kPeers[] = {"127.0.0.1", "::1", "10.1.2.3", "192.168.0.7"};
  auto peer = parse_ip(kPeers[in.ConsumeIntegralInRange<int>(0, 3)]);

  Outcome out = run(dispatch(req, *peer, fx.api));
  if (out.response.status < 100 || out.response.status > 599) std::abort();
  // The fixture library holds no file: nothing may ever be streamed.
  if (out.file) std::abort();

  (void)ws_handshake_refusal(req);
  uint64_t length = in.ConsumeIntegral<uint32_t>();
  RangeChoice r = choose_range(req.header("Range"), length);
  if (r.kind == RangeChoice::Kind::part && (r.first > r.last || r.last >= length)) std::abort();
  std::vector<std::string_view> raw{http::path_of(req.target)};
  (void)http::decode_captures(raw);
  (void)host_names_this_machine(req.header("Host").value_or(""));
  return 0;
}
