#!/usr/bin/python3
# A stand-in for yt-dlp in the download tests, placed as "yt-dlp" where the program finds it.
# It tells its three runs apart as the program calls them ("-j": info query, "--get-filename":
# file-name query, else the download) and plays what the environment asks for:
#   FAKE_YTDLP_LOG       file that gets one JSON line per run: the argument list
#   FAKE_YTDLP_INFO      ok (title = the link's file stem, duration 2.5) | fail | no_title
#   FAKE_YTDLP_DOWNLOAD  ok | fail | slow (writes its pid to FAKE_YTDLP_PIDFILE, then sleeps)
#                        | merge (as slow, then "merges" with a child that never ends and writes
#                          its pid to FAKE_YTDLP_MERGER_PIDFILE, as yt-dlp runs ffmpeg)
#   FAKE_YTDLP_SOURCE    the file the download copies into place (else a few bytes)
#   FAKE_YTDLP_PROGRESS  comma-separated percentages printed as progress lines (default 100)
#   FAKE_YTDLP_GAP       seconds between progress lines (default 0)
#   FAKE_YTDLP_NAME      ok | empty (the file-name query prints nothing)
#   FAKE_YTDLP_REAL      a real yt-dlp to hand every run on to, after logging it
# A link may carry its own modes ("fake_info=fail", "fake_download=slow", "fake_name=empty"
# anywhere in it), so one program run can try several.
# Progress goes to standard output as the real one prints it; errors to standard error.
import json
import os
import re
import shutil
import subprocess
import sys
import time

args = sys.argv[1:]
url = args[args.index("--") + 1] if "--" in args else (args[-1] if args else "")


def env(key, default=None):
    own = re.search(r"fake_%s=(\w+)" % key[len("FAKE_YTDLP_"):].lower(), url)
    return own.group(1) if own else os.environ.get(key, default)


log = os.environ.get("FAKE_YTDLP_LOG")
if log:
    with open(log, "a") as f:
        f.write(json.dumps(args) + "\n")
real = os.environ.get("FAKE_YTDLP_REAL")
if real:
    os.execv(real, [real] + args)


def stem():
    name = re.split(r"[?#]", url)[0].rstrip("/").split("/")[-1]
    return name.rsplit(".", 1)[0] if "." in name else (name or "clip")


def write_whole(path, text):
    # Readers poll for the file: it must never be seen empty or half written.
    with open(path + ".part", "w") as f:
        f.write(text)
    os.replace(path + ".part", path)


def target():
    template = args[args.index("-o") + 1]
    return template.replace("%(id)s", stem()).replace("%(ext)s", "mp4").replace("%%", "%")


if "-j" in args:
    mode = env("FAKE_YTDLP_INFO", "ok")
    if mode == "fail":
        sys.stderr.write("ERROR: [generic] Unable to download webpage: %s\n" % url)
        sys.exit(1)
    info = {"id": stem(), "duration": 2.5, "formats": [{"url": url}]}
    if mode != "no_title":
        info["title"] = stem()
    print(json.dumps(info))
    sys.exit(0)

if "--get-filename" in args:
    if env("FAKE_YTDLP_NAME", "ok") != "empty":
        print(target())
    sys.exit(0)

mode = env("FAKE_YTDLP_DOWNLOAD", "ok")
if mode == "fail":
    sys.stderr.write("ERROR: unable to download video data: HTTP Error 404: %s\n" % url)
    sys.exit(1)
if mode in ("slow", "merge"):
    pid_file = env("FAKE_YTDLP_PIDFILE")
    if pid_file:
        write_whole(pid_file, str(os.getpid()))
    print("[download]   1.0% of 1.00MiB at 1.00KiB/s ETA 16:40", flush=True)
    if mode == "merge":
        print('[Merger] Merging formats into "%s"' % target(), flush=True)
        merger = subprocess.Popen(["sleep", "30"])
        write_whole(env("FAKE_YTDLP_MERGER_PIDFILE"), str(merger.pid))
        merger.wait()
    else:
        time.sleep(30)
    sys.exit(0)

out = target()
print("[download] Destination: %s" % out, flush=True)
gap = float(env("FAKE_YTDLP_GAP", "0"))
for pct in env("FAKE_YTDLP_PROGRESS", "100").split(","):
    print("[download] %5s%% of 1.00MiB at 1.00MiB/s ETA 00:00" % pct, flush=True)
    if gap:
        time.sleep(gap)
source = env("FAKE_YTDLP_SOURCE")
if source:
    shutil.copyfile(source, out)
else:
    with open(out, "wb") as f:
        f.write(b"not media")
sys.exit(0)
