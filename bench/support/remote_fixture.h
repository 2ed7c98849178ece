#pragma once
// A remote-control server on 127.0.0.1 with one scene of `items` clips, for the benchmarks that
// put it under load. Started once per process; 0 when no listener could be opened.
#include <cstdint>
#include <memory>
#include <string>

#include "remote/server.h"

namespace vorn::bench {

inline State library_of(int items) {
  State st;
  Scene scene;
  scene.id = new_uuid();
  scene.name = "Scene 1";
  for (int i = 0; i < items; ++i) {
    MediaItem m;
    m.id = new_uuid();
    m.name = "Clip " + std::to_string(i);
    m.duration_secs = 10.0 + i;
    st.media.push_back(m);
    scene.media_ids.push_back(m.id);
  }
  st.scenes.push_back(scene);
  st.scenes.push_back(Scene{new_uuid(), "Intro", {}, 8, 4});
  return st;
}

inline std::uint16_t start_list_server(int items) {
  rt::start();
  remote::ApiState api;
  api.library = std::make_shared<AsyncLocked<State>>(library_of(items));
  api.events = remote::EventSender::create();
  api.access = std::make_shared<remote::SharedAccessList>();
  auto fd = remote::open_listener("127.0.0.1", 0);
  if (!fd) return 0;
  const auto p = remote::listener_port(*fd);
  rt::spawn(remote::serve(*fd, std::move(api)));
  return p;
}

}  // namespace vorn::bench
