#pragma once
// The library of the control-route tests: V (a proxy on disk, in 12.5, out 20.0, 25/1,
// looping, 40 s, "Opener" in scene "Intro"), the audio item A, P (its proxy deleted), N
// (no file), and the scenes "Live" and "live", with "Late" only in the second.
#include <fstream>
#include <string>
#include <vector>

#include "api_fixture.h"

namespace vorn::remote::test {

inline const std::string kItemV = "7e000000-0000-4000-8000-00000000000v";
inline const std::string kItemA = "7e000000-0000-4000-8000-00000000000a";
inline const std::string kItemP = "7e000000-0000-4000-8000-00000000000p";
inline const std::string kItemN = "7e000000-0000-4000-8000-00000000000n";
inline const std::string kItemLate = "7e000000-0000-4000-8000-00000000000l";

struct TransportFiles {
  TempDir dir;
  std::string proxy = (dir / "v_proxy.mp4").string();
  std::string bed = (dir / "bed.wav").string();
  std::string p_local = (dir / "p.mp4").string();

  State library(std::vector<Endpoint> endpoints = {}) {
    std::ofstream(proxy) << "x";
    State st;
    MediaItem v = item(kItemV, "Opener", MediaKind::local_video);
    v.proxy_path = proxy;
    v.local_path = (dir / "v.mov").string();
    v.in_marker_secs = 12.5;
    v.out_marker_secs = 20.0;
    v.fps_num = 25;
    v.fps_den = 1;
    v.loop_mode = true;
    v.duration_secs = 40.0;
    MediaItem a = item(kItemA, "Bed", MediaKind::local_audio);
    a.local_path = bed;
    MediaItem p = item(kItemP, "Proxyless", MediaKind::local_video);
    p.proxy_path = (dir / "deleted_proxy.mp4").string();
    p.local_path = p_local;
    MediaItem late = item(kItemLate, "Late", MediaKind::local_video);
    late.local_path = (dir / "late.mp4").string();
    st.media = {v, a, p, item(kItemN, "Nothing", MediaKind::local_video), late};
    st.scenes.push_back(scene("5d000000-0000-4000-8000-000000000001", "Intro", {"gone", kItemV}));
    st.scenes.push_back(scene("5d000000-0000-4000-8000-000000000002", "Live", {kItemA}));
    st.scenes.push_back(scene("5d000000-0000-4000-8000-000000000003", "live", {kItemLate}));
    st.endpoints = std::move(endpoints);
    return st;
  }
};

}  // namespace vorn::remote::test
