#!/usr/bin/env python3
"""The on-air figures of scripts/bench.sh: runs each benchmark and its reference, prints one
table and writes it to docs/performance.md. A figure whose benchmark or reference cannot run
says so in its row; the others go on. Keep the columns stable: later runs are compared."""
import contextlib
import datetime
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT, BUILD = sys.argv[1], sys.argv[2]
SECS = float(os.environ.get("VORN_BENCH_SECS", "60"))
BENCH = os.path.join(BUILD, "bench")
TIMEOUT = SECS * 3 + 180


def bench(name, flt, pin=None):
    """The counters of the one benchmark `flt` selects, or the reason it gave none."""
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        # The report goes to a file: the code under test may print on standard output.
        cmd = [os.path.join(BENCH, name), "--benchmark_filter=" + flt, "--benchmark_out=" + report.name,
               "--benchmark_out_format=json"]
        if pin:
            cmd = ["taskset", "-c", pin] + cmd
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT, cwd=BUILD)
        except (OSError, subprocess.TimeoutExpired) as e:
            return f"{name} did not finish: {e}"
        try:
            runs = json.load(open(report.name))["benchmarks"]
        except (ValueError, KeyError, OSError):
            return f"{name} failed (status {out.returncode})"
    if not runs:
        return f"{name}: no run of {flt}"
    if runs[0].get("error_occurred"):
        return f"{name}: {runs[0].get('error_message')}"
    return runs[0]


def child_cpu(cmd, **kw):
    """Runs `cmd`; returns (wall seconds, CPU seconds of the child) or raises."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=TIMEOUT, **kw)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def have(tool):
    return shutil.which(tool) is not None


rows = []  # figure, vorn, reference, ratio, target, result


def fmt(v):
    if isinstance(v, str):
        return v
    if v is None:
        return "-"
    return f"{v:.3g}" if abs(v) < 1000 else f"{v:.0f}"


def row(figure, vorn, ref, target, good, ratio=None):
    if isinstance(vorn, str):
        rows.append((figure, vorn, fmt(ref), "-", target, "not measured"))
        return
    if ratio is None and isinstance(ref, (int, float)) and ref:
        ratio = vorn / ref
    verdict = "ok" if good(vorn, ratio) else "MISSED"
    rows.append((figure, fmt(vorn), fmt(ref), fmt(ratio), target, verdict))


def counter(r, key):
    if not isinstance(r, dict):
        return r
    return r[key] if key in r else f"no counter {key}"


RATIO_RUNS = int(os.environ.get("VORN_BENCH_RATIO_RUNS", "3"))


def alternated(*measures):
    """Runs each measure in turn, RATIO_RUNS rounds, and gives each one's median: a figure and
    its reference taken one after the other see the same moments of the machine, and one
    slow pass of either does not decide their ratio. A measure that fails gives its reason."""
    got = [[] for _ in measures]
    for _ in range(RATIO_RUNS):
        for i, m in enumerate(measures):
            got[i].append(m())
    out = []
    for vals in got:
        bad = [v for v in vals if not isinstance(v, (int, float))]
        out.append(bad[0] if bad else sorted(vals)[len(vals) // 2])
    return out


# Decode headroom: the in-process decode + scale to NV12 against ffmpeg with one decode thread.
clip = os.path.join(BUILD, "bench-media", "h264_1080p30_10s.mp4")


def ffmpeg_decode():
    if not have("ffmpeg"):
        return "no ffmpeg"
    if not os.path.exists(clip):
        return "no clip"
    try:
        wall, _ = child_cpu(["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", clip, "-filter_threads", "1",
                             "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", "-"])
        return 300 / wall
    except (OSError, subprocess.SubprocessError) as e:
        return f"ffmpeg failed: {e}"


vorn, ref = alternated(lambda: counter(bench("engine_decode", "^BM_Decode1080pToNv12/"), "fps"), ffmpeg_decode)
row("decode 1080p30 H.264 -> NV12, frames/s", vorn, ref, "ratio >= 0.9",
    lambda v, q: q is not None and q >= 0.9)

# Raw playout pacing to two receivers, then the same under remote-control load.
for label, flt in (("raw 1080p30 to 2 receivers", "^BM_RawPlayout1080pTwoReceivers/"),
                   ("same, wrk on /list/scene", "^BM_RawPlayout1080pUnderRemoteLoad/")):
    r = bench("raw_playout_bench", flt)
    row(f"{label}: jitter p99 ms", counter(r, "jitter_p99_ms"), None, "<= 2", lambda v, q: v <= 2)
    row(f"{label}: frames/s", counter(r, "frames_per_s"), 30.0, ">= 29.9", lambda v, q: v >= 29.9)
    row(f"{label}: frames lost", counter(r, "lost"), None, "0", lambda v, q: v == 0)
    row(f"{label}: frames late > 1 interval", counter(r, "late_frames"), None, "0", lambda v, q: v == 0)
    row(f"{label}: audio pts gaps/overlaps", counter(r, "audio_gaps"), None, "0", lambda v, q: v == 0)
    if "wrk" in label:
        rps = counter(r, "requests_per_s")
        if isinstance(rps, (int, float)) and rps < 0:
            rps = "no wrk"
        row("remote /list/scene (1,000 clips) during playout, requests/s", rps, None, "reported", lambda v, q: True)

# Encoded playout: the encode thread with the live libx264 set-up on two cores against ffmpeg
# encoding the same clip with the same options on the same two cores.
enc_clip = os.path.join(BUILD, "bench-media", "h264_1080p30_5s.mp4")


def ffmpeg_encode():
    if not have("ffmpeg"):
        return "no ffmpeg"
    if not os.path.exists(enc_clip):
        return "no clip"
    try:
        wall, _ = child_cpu(["taskset", "-c", "0,1", "ffmpeg", "-nostdin", "-v", "error", "-i", enc_clip, "-c:v",
                             "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-b:v", "8000k", "-g", "30",
                             "-pix_fmt", "yuv420p", "-f", "null", "-"])
        return 150 / wall
    except (OSError, subprocess.SubprocessError) as e:
        return f"ffmpeg failed: {e}"


vorn, ref = alternated(lambda: counter(bench("engine_encode", "^BM_EncodeThread/1/", pin="0,1"), "fps"),
                       ffmpeg_encode)
row("encode 1080p30 libx264 on 2 cores, frames/s", vorn, ref, ">= 0.95 x ffmpeg",
    lambda v, q: q is not None and q >= 0.95)
r = bench("engine_encode", "^BM_EncoderLatencyFrames/1/")
row("libx264 1080p latency through the encoder, frames", counter(r, "latency_frames"), None, "<= 3",
    lambda v, q: v <= 3)

# Fire latency through the test host, seen by kvq-probe on a 1280x720 raw output at FEC 4
# (its picture takes about 16.5 ms on the wire); no reference tool does this work.
def fire_rows(r, label, what):
    if isinstance(r, dict) and r["seen"] < r["fires"]:
        r = f"{r['fires'] - r['seen']:.0f} of {r['fires']:.0f} fires never reached the receiver"
    row(f"{label} -> {what}, median ms", counter(r, "median_ms"), None, "<= 33", lambda v, q: 0 <= v <= 33)
    row(f"{label} -> {what}, p99 ms", counter(r, "p99_ms"), None, "<= 60" if what == "first picture" else "<= 100",
        lambda v, q: 0 <= v <= (60 if what == "first picture" else 100))
    return r


for label, flt in (("fire play_to_ndi", "^BM_FireVideoToFirstPicture/"),
                   ("fire, 2,000 items, renames saving", "^BM_FireVideoToFirstPictureBusyLibrary/")):
    r = fire_rows(bench("fire_latency_bench", flt), label + " (720p raw)", "first picture")
    row(f"{label} (720p raw): black frames before the first picture", counter(r, "black_frames"), None, "0",
        lambda v, q: v == 0)
    row(f"{label} (720p raw) -> the clip's first sound, median ms", counter(r, "sound_median_ms"), None, "<= 33",
        lambda v, q: 0 <= v <= 33)
for label, flt in (("fire play_to_ndi (audio clip)", "^BM_FireAudioToFirstSound/"),
                   ("fire (audio clip), 2,000 items, renames saving", "^BM_FireAudioToFirstSoundBusyLibrary/")):
    fire_rows(bench("fire_latency_bench", flt), label, "first sound on kvq audio")
r = bench("fire_latency_bench", "^BM_FireEncodedFirstUnits/")
row("H.264 fire: starts whose units 1-3 left > 5 ms late", counter(r, "late_starts"), None, "0", lambda v, q: v == 0)
row("H.264 fire: units 1-3 lateness, max ms", counter(r, "first_units_late_max_ms"), None, "<= 5",
    lambda v, q: v <= 5)
row("H.264 loop restart: first unit lateness, max ms", counter(r, "restart_unit_late_max_ms"), None, "<= 5",
    lambda v, q: v <= 5)

# A command that needs no library, behind 50 scene renames of a 20,000-item library.
r = bench("library_cmds_bench", "^BM_CommandBehindRenames/")
row("get_playback_state behind 50 renames (20,000 items), median ms", counter(r, "answer_median_ms"), None, "<= 5",
    lambda v, q: v <= 5)
row("get_playback_state behind 50 renames (20,000 items), max ms", counter(r, "answer_max_ms"), None, "<= 5",
    lambda v, q: v <= 5)

# Audio mix of 32 streamed clips on one core against ffmpeg's amix + alimiter on one core.
r = bench("audio_mix_bench", "^BM_MixStreamedClips/32$", pin="0")
ref = "no ffmpeg"
if have("ffmpeg"):
    with tempfile.TemporaryDirectory() as d:
        try:
            inputs = []
            for i in range(32):
                p = os.path.join(d, f"s{i}.wav")
                subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                f"sine=f={220 + 20 * i}:sample_rate=48000:d=10", "-ac", "2", p], check=True)
                inputs += ["-i", p]
            _, cpu = child_cpu(["taskset", "-c", "0", "ffmpeg", "-nostdin", "-v", "error", "-threads", "1"] + inputs +
                               ["-filter_complex", "amix=inputs=32:normalize=0,alimiter", "-f", "null", "-"])
            ref = 10.0 / cpu if cpu > 0 else "too fast to time"
        except (OSError, subprocess.SubprocessError) as e:
            ref = f"ffmpeg failed: {e}"
row("mix 32 streamed clips + limiter, real-time factor on 1 core", counter(r, "rtf"), ref, ">= 100",
    lambda v, q: v >= 100)

# Sender cost against a bare sendmmsg loop pushing the same datagrams.
r = bench("kvq_send", "^BM_SenderCost1080pFec4/")
row("kvq send 1080p30 raw fec 4 to 3 receivers, CPU s per s", counter(r, "cpu_per_s"),
    r["ref_cpu_per_s"] if isinstance(r, dict) else None, "ratio <= 2", lambda v, q: q is not None and q <= 2)

# Extra receivers cost what the wire costs: 1080p at fec 4 (37.2 ms a frame on the wire at
# least) sent back to back to 1, 2 and 3 receivers, by kernel receive times, in one run.
# The reference beside them is a bare loop of the same datagrams under the same rule (one
# sendmmsg a datagram for all receivers, a spin to 13.4 us after its start): what this machine's
# kernel allows the rule, with nothing of the program in it.
def kvq_fps(name, n):
    return lambda: counter(bench("kvq_send", f"^{name}/{n}/"), "frames_per_s")


one_fps, two_fps, three_fps, bare_one, bare_two, bare_three = alternated(
    *(kvq_fps(name, n) for name in ("BM_FrameRate1080pFec4", "BM_BareWire1080pFec4") for n in (1, 2, 3)))
row("kvq 1080p fec 4 to 1 receiver, frames/s", one_fps, None, "reported (wire limit 26.9)", lambda v, q: True)
for n, fps in ((2, two_fps), (3, three_fps)):
    row(f"kvq 1080p fec 4 to {n} receivers, frames/s", fps,
        one_fps if isinstance(one_fps, (int, float)) else None, "ratio >= 0.95",
        lambda v, q: q is not None and q >= 0.95)
row("reference: bare paced sendmmsg loop, 1080p fec 4 datagrams to 1 receiver, frames/s", bare_one, None, "reported",
    lambda v, q: True)
for n, fps in ((2, bare_two), (3, bare_three)):
    row(f"reference: bare paced sendmmsg loop to {n} receivers, frames/s", fps,
        bare_one if isinstance(bare_one, (int, float)) else None, "reported (this machine's limit)",
        lambda v, q: True)
r = bench("raw_playout_bench", "^BM_RawPlayout720pTwoReceivers/")
row("raw 720p30 fec 4 to 2 receivers: jitter p99 ms", counter(r, "jitter_p99_ms"), None, "<= 2", lambda v, q: v <= 2)
row("raw 720p30 fec 4 to 2 receivers: frames lost", counter(r, "lost"), None, "0", lambda v, q: v == 0)


@contextlib.contextmanager
def cpu_load():
    """Every processor but one busy (stress-ng --cpu) while the block runs; gives the reason
    when it cannot be, else None."""
    if not have("stress-ng"):
        yield "no stress-ng (scripts/install-deps.sh)"
        return
    n = max(1, len(os.sched_getaffinity(0)) - 1)
    load = subprocess.Popen(["stress-ng", "--cpu", str(n), "--timeout", f"{int(TIMEOUT * 4)}s", "--quiet"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)  # its workers running
    try:
        yield None
    finally:
        load.terminate()
        try:
            load.wait(timeout=20)
        except subprocess.TimeoutExpired:
            load.kill()
            load.wait()


# The whole raw playout path at 1080p fec 4 to 1, 2 and 3 kvq-probe receivers, quiet and with
# every other processor busy: one receiver against the wire limit (2,778 datagrams x 13.4 us a
# frame), the slowest of two and three against one receiver, in one run.
loads = []  # load average at each set of figures, for the note under the table
for label, need_one, busy in (("", 0.95, False), (", other processors busy", 0.9, True)):
    with cpu_load() if busy else contextlib.nullcontext() as no_load:
        wire = {}

        def slowest_fps(n):
            if no_load:
                return no_load
            r = bench("raw_playout_bench", f"^BM_RawPlayout1080pFec4/{n}/")
            if isinstance(r, dict):
                wire["fps"] = r["wire_limit_fps"]
            return counter(r, "frames_per_s")

        def bare_fps(n):
            return no_load or counter(bench("kvq_send", f"^BM_BareWire1080pFec4/{n}/"), "frames_per_s")

        one, two, three, bare_one, bare_three = alternated(*(lambda n=n: slowest_fps(n) for n in (1, 2, 3)),
                                                           *(lambda n=n: bare_fps(n) for n in (1, 3)))
        loads.append(f"{os.getloadavg()[0]:.1f}{label}")
        row(f"raw 1080p30 fec 4 to 1 receiver{label}, frames/s", one, wire.get("fps"), f"ratio >= {need_one}",
            lambda v, q, need=need_one: q is not None and q >= need)
        for n, fps in ((2, two), (3, three)):
            row(f"raw 1080p30 fec 4 to {n} receivers{label}, slowest frames/s", fps,
                one if isinstance(one, (int, float)) else None, "ratio >= 0.95",
                lambda v, q: q is not None and q >= 0.95)
        row(f"reference: bare paced sendmmsg loop to 3 receivers{label}, frames/s", bare_three,
            bare_one if isinstance(bare_one, (int, float)) else None, "reported (this machine's limit)",
            lambda v, q: True)
        if busy:
            r = no_load or bench("raw_playout_bench", "^BM_RawPlayout720pTwoReceivers/")
            row("raw 720p30 fec 4 to 2 receivers, other processors busy: frames lost", counter(r, "lost"), None, "0",
                lambda v, q: v == 0)
# The ring beside a UDP receiver that cannot take every 1080p frame: the ring gets them all.
r = bench("raw_playout_bench", "^BM_RawPlayout1080pFec4/1/")
expected = r["ring_expected"] if isinstance(r, dict) else None
row("ring reader, 1080p30 fec 4 beside a UDP receiver, frames", counter(r, "ring_frames"), expected, "all (+-1)",
    lambda v, q: expected is not None and abs(v - expected) <= 1)

# Soak: ten times the playout length (10 minutes for a full run).
os.environ.setdefault("VORN_BENCH_SOAK_SECS", f"{SECS * 10:g}")
TIMEOUT = max(TIMEOUT, float(os.environ["VORN_BENCH_SOAK_SECS"]) * 1.5 + 180)  # the soak's own length
r = bench("soak_bench", "^BM_SoakLoopingClipUnderLoad/")
soak = "soak, 720p30 loop + wrk + proxy encode"
row(f"{soak}: RSS at the end against minute 3 (or the first tenth), %", counter(r, "rss_end_growth_pct"), None, "<= 5",
    lambda v, q: v <= 5)
row(f"{soak}: RSS peak after the first tenth, %", counter(r, "rss_growth_pct"), None, "<= 5", lambda v, q: v <= 5)
row(f"{soak}: frames lost on the wire", counter(r, "lost"), None, "0", lambda v, q: v == 0)
soak_frames = counter(r, "frames")
soak_fps = soak_frames / float(os.environ["VORN_BENCH_SOAK_SECS"]) if isinstance(soak_frames, float) else soak_frames
row(f"{soak}: frames/s delivered", soak_fps, 30.0, ">= 29.9", lambda v, q: v >= 29.9)
row(f"{soak}: file descriptor growth", counter(r, "fd_growth"), None, "<= 0", lambda v, q: v <= 0)


# Sound against picture at the NDI runtime (the clocked stand-in) over the sync clips.
r = bench("ndi_output_bench", "^BM_NdiSyncFixtures")
row("NDI: worst |sound - picture| over the sync clips, ms", counter(r, "worst_ms"), None, "<= 5",
    lambda v, q: v <= 5)
r = bench("ndi_output_bench", "^BM_NdiStopAndEndToBlack")
row("NDI: Stop -> black (slot of the clock), worst of 20, ms", counter(r, "stop_worst_ms"), None, "<= 33.3",
    lambda v, q: v <= 33.4)
row("NDI: clip end -> black (slot after the last picture), worst of 5, ms", counter(r, "end_worst_ms"), None,
    "<= 33.3", lambda v, q: v <= 33.4)
r = bench("ndi_output_bench", "^BM_NdiLoopJoints")
row("NDI: 10 s of a 2 s loop, longest gap between pictures, ms", counter(r, "longest_gap_ms"), None, "<= 33.3",
    lambda v, q: v <= 33.4)
row("NDI: 10 s of a 2 s loop, pictures repeated + missing", counter(r, "repeated") + counter(r, "missing")
    if not isinstance(r, str) else r, None, "0", lambda v, q: v == 0)


# The same at a kvq receiver over UDP (kvq-probe; H.264 units decoded by ffmpeg), raw and H.264.
for codec, label in ((0, "raw"), (1, "H.264")):
    r = bench("kvq_timing_bench", f"^BM_KvqSyncFixtures/{codec}/")
    row(f"kvq {label}: worst |sound - picture| over the sync clips, ms", counter(r, "worst_ms"), None, "<= 5",
        lambda v, q: v <= 5)
for codec, label in ((0, "raw"), (1, "H.264")):
    r = bench("kvq_timing_bench", f"^BM_KvqLoopJoints/{codec}/")
    loop = f"kvq {label}: 10 s of a 2 s loop"
    row(f"{loop}, longest gap between pictures, ms", counter(r, "longest_gap_ms"), None, "<= 33.3",
        lambda v, q: v <= 33.4)
    row(f"{loop}, pictures repeated", counter(r, "repeated"), None, "0", lambda v, q: v == 0)
    row(f"{loop}, pictures missing", counter(r, "missing"), None, "0", lambda v, q: v == 0)
    row(f"{loop}, sound pts gaps/overlaps", counter(r, "sound_faults"), None, "0", lambda v, q: v == 0)
for codec, label in ((0, "raw"), (1, "H.264")):
    r = bench("kvq_timing_bench", f"^BM_KvqStopToBlack/{codec}/")
    n = f" of {r['stops']:.0f}" if isinstance(r, dict) else ""
    row(f"kvq {label}: Stop -> black at a UDP receiver, median{n}, ms", counter(r, "stop_median_ms"), None, "<= 34",
        lambda v, q: v <= 34)
    row(f"kvq {label}: Stop -> black at a UDP receiver, worst{n}, ms", counter(r, "stop_worst_ms"), None, "<= 34",
        lambda v, q: v <= 34)


def console_bench(script):
    """The figures a console benchmark (ui/bench, headless Chromium) prints as its last JSON
    line, or why there are none."""
    ui = os.path.join(ROOT, "ui")
    if not have("node") or not os.path.isdir(os.path.join(ui, "node_modules")):
        return "needs node and ui/node_modules (npm ci in ui/)"
    try:
        out = subprocess.run(["node", os.path.join("bench", script), "--json"], cwd=ui, capture_output=True, text=True,
                             timeout=TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"{script} did not finish: {e}"
    for text in reversed(out.stdout.splitlines()):
        try:
            return json.loads(text)
        except ValueError:
            continue
    return f"{script} failed (status {out.returncode})"


def frame_row(figure, r, key, ref=None, target="<= 16", good=lambda x, q: x <= 16):
    """A key-to-paint figure: Event Timing reports nothing under 16 ms, which the benchmark gives as 0."""
    v = counter(r, key)
    ref = ref if isinstance(ref, (int, float)) and ref > 0 else None
    if isinstance(v, (int, float)) and v == 0:
        rows.append((figure, "< 16", fmt(ref), "-", target, "ok"))
    else:
        row(figure, v, ref, target, good)


r = console_bench("ui-bay.mjs")
row("console: bay tick with 1,000 cards (3 audio + 1 video playing), p99 ms", counter(r, "tick_p99_ms"), None, "<= 8",
    lambda v, q: v <= 8)
# The same ticks' main-thread processor time: the wall time above less what the machine added.
row("console: the same ticks' main-thread processor time, p99 ms", counter(r, "tick_cpu_p99_ms"), None, "reported",
    lambda v, q: True)
r = console_bench("ui-grid.mjs")
# Their reference: a bare page with none of the console's code whose key swaps one screen of
# plain cards in a scrolling grid for another, the fastest of 20 keys in the same run.
best = counter(r, "reference_best_ms")
frame_row("console: clearing the search with 1,000 cards, key to paint ms", r, "clear_search_ms", best)
frame_row("console: clearing the tag filter with 1,000 cards, key to paint ms", r, "clear_tag_ms", best)
frame_row("reference: a bare page swapping one screen of cards, fastest of 20 keys, key to paint ms", r,
          "reference_best_ms", None, "reported", lambda x, q: True)

head = ("figure", "vorn", "reference", "ratio", "target", "result")
widths = [max(len(str(x[i])) for x in rows + [head]) for i in range(len(head))]


def line(cells):
    return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"


table = [line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] + [line(x) for x in rows]
stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
text = "\n".join([
    "# Performance",
    "",
    f"Run by scripts/bench.sh on {stamp}, {len(os.sched_getaffinity(0))} cores, playouts of {SECS:g} s, "
    f"soak of {float(os.environ['VORN_BENCH_SOAK_SECS']):g} s, load average {os.getloadavg()[0]:.1f} at the end "
    f"({'; '.join(loads)} after the raw 1080p fec 4 receiver rows).",
    "ratio = vorn / reference (for CPU cost lower is better, for rates higher is better).",
    f"The decode, x264 and receiver-count rows are each the median of {RATIO_RUNS} runs taken in turn with their "
    "reference.",
    "",
] + table) + "\n"
print("\n".join(table))
os.makedirs(os.path.join(ROOT, "docs"), exist_ok=True)
with open(os.path.join(ROOT, "docs", "performance.md"), "w") as f:
    f.write(text)
