#!/usr/bin/python3
"""End to end: the tool's render of whole sequences against its own decode and
encode floor and against ffmpeg, the frei0r filter's frame rate, peak memory
and the PNG writer. Every timed command runs once per round, the rounds
interleaved, and each row is the median of its rounds, so that the ratios are
measured side by side in one run. Run through scripts/bench-pipeline.sh."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(args, env=None):
    """Runs a command; returns (seconds, peak resident kB of the command).
    A command that prints "preload S" spent S seconds on what is not timed."""
    start = time.monotonic()
    full_env = dict(os.environ, **(env or {}))
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        child = subprocess.Popen(args, env=full_env, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.monotonic() - start
        out.seek(0)
        err.seek(0)
        said = out.read().decode(errors="replace").split()
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            sys.exit("bench-pipeline: %s failed (%d): %s"
                     % (" ".join(args), code, err.read().decode(errors="replace").strip()))
    if len(said) == 2 and said[0] == "preload":
        seconds -= float(said[1])
    return seconds, usage.ru_maxrss


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the build folder (with the bench on)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--frames", type=int, default=48, help="1080p PNG frames")
    parser.add_argument("--exr-frames", type=int, default=24, help="4K half EXR frames")
    parser.add_argument("--filter-frames", type=int, default=250,
                        help="1080p25 frames through each ffmpeg filter")
    parser.add_argument("--no-8k", action="store_true", help="leave out the 8K memory row")
    parser.add_argument("--work", help="folder for the frames (default: a temporary one)")
    parser.add_argument("--tool", help="another speckwell to time (e.g. an older build); "
                        "the floors stay this build's")
    o = parser.parse_args()
    if o.rounds < 5:
        print("note: fewer than 5 rounds: the medians are less sure", file=sys.stderr)

    build = os.path.abspath(o.build)
    tool = os.path.abspath(o.tool) if o.tool else os.path.join(build, "speckwell")
    floor = os.path.join(build, "speckwell_pipeline_floor")
    frei0r_path = os.path.join(build, "stage", "lib", "frei0r-1")
    for need in (tool, floor, os.path.join(frei0r_path, "speckwell.so")):
        if not os.path.exists(need):
            sys.exit("bench-pipeline: %s is missing (scripts/bench-pipeline.sh builds it)" % need)
    for program in ("ffmpeg", "oiiotool"):
        if shutil.which(program) is None:
            sys.exit("bench-pipeline: %s is missing (scripts/install-deps.sh bench)" % program)
    cores = len(os.sched_getaffinity(0))
    work = o.work or tempfile.mkdtemp(prefix="speckwell-bench-")
    os.makedirs(work, exist_ok=True)
    load_before = load()

    # ---- inputs ----
    png = fresh(os.path.join(work, "png"))
    # Moving test pictures with film-like grain: what a plate holds, and what
    # a PNG encoder finds hard.
    run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
         "-vf", "noise=alls=10:allf=t+u", "-frames:v", str(o.frames), "-pix_fmt", "rgb24",
         "-start_number", "1", os.path.join(png, "f.%04d.png")])
    exr = fresh(os.path.join(work, "exr"))
    source = os.path.join(work, "source-4k.png")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=3840x2160",
         "-vf", "noise=alls=10:allf=u", "-frames:v", "1", "-pix_fmt", "rgb24", source])
    first_exr = os.path.join(exr, "f.0001.exr")
    run(["oiiotool", source, "--ch", "R,G,B,A=1.0", "-d", "half", "--compression", "zip",
         "-o", first_exr])
    for i in range(2, o.exr_frames + 1):
        shutil.copyfile(first_exr, os.path.join(exr, "f.%04d.exr" % i))
    eight_k = os.path.join(work, "8k.exr")
    if not o.no_8k:
        run(["oiiotool", first_exr, "--resize", "7680x4320", "-d", "half", "--compression", "zip",
             "-o", eight_k])

    out = os.path.join(work, "out")
    values = ["--hue", "20", "--lightness", "15", "--saturation", "10"]
    frei0r = "frei0r=speckwell:uniform|0.2|0.15|0.1|0.2|0|0|n"
    ffmpeg_noise = "noise=alls=20:allf=t+u,hue=h=20"
    pngs = sorted(os.path.join(png, f) for f in os.listdir(png))
    exrs = sorted(os.path.join(exr, f) for f in os.listdir(exr))
    ffmpeg_in = ["ffmpeg", "-v", "error", "-y", "-start_number", "1", "-i",
                 os.path.join(png, "f.%04d.png")]
    lavfi = ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
             "-frames:v", str(o.filter_frames)]
    frei0r_env = {"FREI0R_PATH": frei0r_path}

    # The floors write the pixels the tool writes (its outputs, read before
    # their clock starts): an encoder's speed depends on what it encodes.
    reference_png = fresh(os.path.join(work, "reference-png"))
    reference_exr = fresh(os.path.join(work, "reference-exr"))
    run([tool, "render", "-i", os.path.join(png, "f.####.png"),
         "-o", os.path.join(reference_png, "u.####.png"), "--noise", "uniform"] + values)
    run([tool, "render", "-i", os.path.join(exr, "f.####.exr"),
         "-o", os.path.join(reference_exr, "e.####.exr"), "--noise", "uniform"] + values)

    timed = {
        "png.render": lambda d: [tool, "render", "-i", os.path.join(png, "f.####.png"),
                                 "-o", os.path.join(d, "u.####.png"), "--noise", "uniform"] + values,
        "png.floor": lambda d: [floor, "copy", "--jobs", str(cores), "--out", d, "--ext", "png",
                                "--pixels-from", reference_png] + pngs,
        "png.zero": lambda d: [tool, "render", "-i", os.path.join(png, "f.####.png"),
                               "-o", os.path.join(d, "z.####.png"), "--noise", "uniform"],
        "png.copy": lambda d: [floor, "copy", "--jobs", str(cores), "--out", d, "--ext", "png"]
                              + pngs,
        "png.frei0r": lambda d: ffmpeg_in + ["-vf", frei0r, "-start_number", "1",
                                             os.path.join(d, "z.%04d.png")],
        "png.ffmpeg": lambda d: ffmpeg_in + ["-vf", ffmpeg_noise, "-start_number", "1",
                                             os.path.join(d, "n.%04d.png")],
        "png.cubic": lambda d: [tool, "render", "-i", os.path.join(png, "f.####.png"),
                                "-o", os.path.join(d, "c.####.png"), "--noise", "cubic"] + values,
        "exr.render": lambda d: [tool, "render", "-i", os.path.join(exr, "f.####.exr"),
                                 "-o", os.path.join(d, "e.####.exr"), "--noise", "uniform"] + values,
        "exr.floor": lambda d: [floor, "copy", "--jobs", str(cores), "--out", d, "--ext", "exr",
                                "--pixels-from", reference_exr] + exrs,
        "rate.frei0r": lambda d: lavfi + ["-vf", frei0r, "-f", "null", "-"],
        "rate.ffmpeg": lambda d: lavfi + ["-vf", ffmpeg_noise, "-f", "null", "-"],
    }
    envs = {"png.frei0r": frei0r_env, "rate.frei0r": frei0r_env}
    seconds = {name: [] for name in timed}
    for r in range(o.rounds):
        for name, command in timed.items():
            folder = fresh(os.path.join(out, name))
            seconds[name].append(run(command(folder), envs.get(name))[0])
        print("round %d of %d done (load %s)" % (r + 1, o.rounds, load()), file=sys.stderr)
    median = {name: statistics.median(v) for name, v in seconds.items()}

    # ---- memory: once each, peak resident set of the whole process ----
    mem_out = fresh(os.path.join(out, "memory"))
    memory_frames = ["--frames", "1-%d" % min(o.frames, 16)]
    render_png = [tool, "render", "-i", os.path.join(png, "f.####.png"),
                  "-o", os.path.join(mem_out, "m.####.png")] + values + memory_frames
    _, rss_j1 = run(render_png + ["-j", "1"])
    _, rss_j4 = run(render_png + ["-j", "4"])
    frame_bytes = 1920 * 1080 * 3
    per_frame = (rss_j4 - rss_j1) * 1024 / 3
    rss_8k = rss_copy = None
    if not o.no_8k:
        _, rss_8k = run([tool, "render", "-i", eight_k, "-o", os.path.join(mem_out, "8k.exr")]
                        + values)
        _, rss_copy = run(["oiiotool", eight_k, "-o", os.path.join(mem_out, "8k-copy.exr")])

    # ---- the PNG writer against OpenImageIO's ----
    writer_lines = subprocess.run(
        [floor, "writers", "--rounds", str(max(o.rounds, 5)), "--out", mem_out, pngs[0]],
        check=True, capture_output=True, text=True).stdout.split("\n")
    writers = {w[0]: (float(w[1]), int(w[2])) for w in (l.split() for l in writer_lines) if w}

    # ---- the table ----
    load_after = load()
    frames = o.frames
    print()
    print("Machine: %d cores for this process; load %s before, %s after (1, 5, 15 min)"
          % (cores, load_before, load_after))
    print()
    print("| run | median s | frames/s |")
    print("|---|---|---|")
    rows = [("png.render", frames, "%d x 1080p PNG -> PNG, speckwell render, Uniform" % frames),
            ("png.cubic", frames, "the same, Cubic"),
            ("png.floor", frames, "its floor: the same reader and writer, no effect"),
            ("png.zero", frames, "speckwell render, zero amounts"),
            ("png.copy", frames, "the reader and writer copying the input's pixels"),
            ("png.frei0r", frames, "ffmpeg with the frei0r filter, Uniform"),
            ("png.ffmpeg", frames, "ffmpeg's own noise + hue"),
            ("exr.render", o.exr_frames, "%d x 4K half EXR -> EXR, speckwell render" % o.exr_frames),
            ("exr.floor", o.exr_frames, "its floor: the same reader and writer, no effect"),
            ("rate.frei0r", o.filter_frames, "ffmpeg, 1080p25 source, frei0r filter, to null"),
            ("rate.ffmpeg", o.filter_frames, "ffmpeg, 1080p25 source, noise + hue, to null")]
    for name, count, what in rows:
        print("| %s | %.3f | %.1f |" % (what, median[name], count / median[name]))
    print()
    print("| target | measured | goal | |")
    print("|---|---|---|---|")

    def target(what, value, goal, met, unit="x"):
        print("| %s | %.2f%s | %s | %s |" % (what, value, unit, goal, "met" if met else "missed"))

    ratio = median["png.render"] / median["png.floor"]
    target("PNG Uniform vs its floor", ratio, "<= 1.15", ratio <= 1.15)
    ratio = median["png.render"] / median["png.frei0r"]
    target("PNG Uniform vs ffmpeg + frei0r filter (time)", ratio, "< 1 (ahead)", ratio < 1)
    ratio = median["png.render"] / median["png.ffmpeg"]
    target("PNG Uniform vs ffmpeg noise + hue (time)", ratio, "< 1 (ahead)", ratio < 1)
    ratio = median["png.cubic"] / median["png.floor"]
    target("PNG Cubic vs the floor", ratio, "<= 1.3", ratio <= 1.3)
    ratio = median["png.zero"] / median["png.copy"]
    target("PNG zero amounts vs a copy through the same reader and writer", ratio, "<= 1.15",
           ratio <= 1.15)
    ratio = median["exr.render"] / median["exr.floor"]
    target("4K half EXR vs its floor", ratio, "<= 1.15", ratio <= 1.15)
    ratio = median["rate.ffmpeg"] / median["rate.frei0r"]
    target("frei0r frame rate vs ffmpeg noise + hue", ratio, ">= 0.7", ratio >= 0.7)
    ratio = per_frame / frame_bytes
    target("memory per 1080p frame in flight vs the 6.2 MB 8-bit frame (-j 4 less -j 1, / 3)",
           ratio, "<= 4", ratio <= 4)
    target("peak memory, 1080p, -j 4", rss_j4 / 1024, "<= 300 MB", rss_j4 / 1024 <= 300, " MB")
    if rss_8k is not None:
        ratio = rss_8k / rss_copy
        target("8K half EXR peak vs an oiiotool copy (%.0f MB vs %.0f MB)"
               % (rss_8k / 1024, rss_copy / 1024), ratio, "<= 1.25", ratio <= 1.25)
    if "tool" in writers and "oiio" in writers:
        speed = writers["oiio"][0] / writers["tool"][0]
        size = writers["tool"][1] / writers["oiio"][1]
        target("PNG writer speed vs OpenImageIO's (file %.3f x its size)" % size, speed,
               ">= 1.3 at a size at most 2 % larger", speed >= 1.3 and size <= 1.02)
    if not o.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
