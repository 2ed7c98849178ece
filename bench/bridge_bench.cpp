// Round trip of a 6 MB JSON reply through the real WebKit view: the page invokes, the
// back end answers from another thread, the page parses the text. Needs a display:
//   tests/window/with-display.sh build/bench/bridge_bench
// Target: a median of 200 ms or less on a developer machine.
#include <benchmark/benchmark.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "window/window_support.h"

namespace {

// Dumps the array as it grows until the text is long enough, then returns one last dump. Only
// whole items go in, so the reply ends up somewhat larger than target_bytes and never smaller.
std::string library_json(size_t target_bytes) {
  nlohmann::json items = nlohmann::json::array();
  std::string text;
  for (int i = 0; text.size() < target_bytes; ++i) {
    // Starting from 100000000000 keeps the last group at twelve digits, so each id has the length
    // and shape of a UUID.
    items.push_back({{"id", "00000000-0000-4000-8000-" + std::to_string(100000000000 + i)},
                     {"name", "Clip number " + std::to_string(i) + " \u00e9"},
                     {"local_path", "/home/operator/.local/share/vorn-ziru/downloads/clip" + std::to_string(i) + ".mp4"},
                     {"duration_secs", i * 1.5},
                     {"tags", {"news", "jingle"}},
                     {"waveform_peaks", std::vector<double>(40, 0.25)}});
    // A dump costs time in proportion to the whole array, so the size is measured once per 1,000
    // items. text stays empty until i = 999, which makes 1,000 items the smallest library.
    if (i % 1000 == 999) text = items.dump();
  }
  return items.dump();
}

void BM_SixMegabyteReply(benchmark::State& state) {
  auto& sh = vorn::testing::window_shell();
  // Static, so the repetitions share one build of the text and the detached reply threads can read
  // it without a capture, whenever they run.
  static const std::string reply = library_json(6u << 20);
  sh.set_invoke_handler([](const std::string&, nlohmann::json, vorn::shell::Responder r) {
    std::thread([r] { r(reply); }).detach();
  });
  if (!vorn::testing::ensure_console(sh)) {
    state.SkipWithError("no console window");
    return;
  }
  // Only the length comes back from the page, so the large text crosses the bridge once per
  // iteration.
  const std::string body = "const v = await window.__vorn.invoke('big'); return v.length;";
  for (auto _ : state) {
    std::string out = vorn::testing::page_run(sh.web_view(), body);
    if (out.empty() || out[0] == 'e') {
      state.SkipWithError(out.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
// The reply is made and parsed outside this thread, so wall time is what counts; its CPU time
// would miss most of the trip.
BENCHMARK(BM_SixMegabyteReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SmallCall(benchmark::State& state) {
  auto& sh = vorn::testing::window_shell();
  sh.set_invoke_handler([](const std::string&, nlohmann::json args, vorn::shell::Responder r) { r(args.dump()); });
  if (!vorn::testing::ensure_console(sh)) {
    state.SkipWithError("no console window");
    return;
  }
  const std::string body = "return await window.__vorn.invoke('echo', {id: 'x'});";
  for (auto _ : state) benchmark::DoNotOptimize(vorn::testing::page_run(sh.web_view(), body));
}
BENCHMARK(BM_SmallCall)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
