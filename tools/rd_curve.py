#!/usr/bin/python3
"""Rate-distortion curve of one stream: decodes it at a ladder of rates, from its stored
rate down to a fraction of it, and plots PSNR against bits per luma pixel.

    tools/rd_curve.py SOURCE STREAM OUT.png [--layout 420|422] [--x264]

SOURCE is the clip the stream was encoded from, Y4M or raw planar YUV (raw needs
--size). The decodes and PSNR figures come from `swell info --json`, `swell decode` and
`swell psnr` (--swell PATH, else $SWELL, else build/release/swell, else the swell on PATH); --programs DIR uses
DIR/dec420 or DIR/dec422 and DIR/tools/yuv_psnr instead. OUT.png gets PSNR-Y and the PSNR
of all samples, one point per decode (where matplotlib is installed); OUT.csv beside it the table. --x264 adds x264
encodes (presets ultrafast and medium, through ffmpeg) of the same frames at the same
rates, where ffmpeg with libx264 is installed.
"""

import argparse
import csv
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PSNR_LINE = re.compile(r"^PSNR Y (\S+) dB  U (\S+) dB  V (\S+) dB  all (\S+) dB$", re.M)
Y4M_SIGNATURE = b"YUV4MPEG2 "


def fail(message):
    sys.exit("rd_curve.py: " + message)


def run(command):
    """Runs a command and returns its standard output; any failure ends the script."""
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        fail("%s failed (status %d): %s" % (" ".join(command), result.returncode, result.stderr.strip()))
    return result.stdout


def frame_bytes(width, height, layout):
    chroma_rows = height // 2 if layout == "420" else height
    return width * height + 2 * (width // 2) * chroma_rows


class Source:
    """The source clip's geometry and a way to copy its first frames out as raw YUV."""

    def __init__(self, path, size, layout):
        self.path = path
        with open(path, "rb") as f:
            start = f.read(len(Y4M_SIGNATURE))
        self.y4m = start == Y4M_SIGNATURE
        self.frame_rate = None
        if self.y4m:
            self._read_y4m_header()
        else:
            if size is None:
                fail("%s is raw video: give --size WxH" % path)
            self.width, self.height = size
            self.layout = layout
            self.frame_size = frame_bytes(self.width, self.height, self.layout)
            length = os.path.getsize(path)
            if length % self.frame_size:
                fail("%s is not a whole number of %dx%d frames" % (path, self.width, self.height))
            self.frames = length // self.frame_size

    def _read_y4m_header(self):
        with open(self.path, "rb") as f:
            line = f.readline(65536)
            self.data_start = f.tell()
        self.width = self.height = None
        self.layout = "420"
        for token in line[len(Y4M_SIGNATURE):].split():
            tag, value = token[:1], token[1:].decode("ascii", "replace")
            if tag == b"W":
                self.width = int(value)
            elif tag == b"H":
                self.height = int(value)
            elif tag == b"C":
                if value.startswith("422"):
                    self.layout = "422"
                elif not value.startswith("420") or "p1" in value:
                    fail("%s: chroma C%s is not 8-bit 4:2:0 or 4:2:2" % (self.path, value))
            elif tag == b"F" and ":" in value:
                n, d = value.split(":")
                if int(n) > 0 and int(d) > 0:
                    self.frame_rate = (int(n), int(d))
        if not self.width or not self.height:
            fail("%s: Y4M header without W and H" % self.path)
        self.frame_size = frame_bytes(self.width, self.height, self.layout)
        self.frames = 0
        with open(self.path, "rb") as f:
            f.seek(self.data_start)
            while f.readline(65536).startswith(b"FRAME"):
                f.seek(self.frame_size, os.SEEK_CUR)
                if f.tell() > os.path.getsize(self.path):
                    break
                self.frames += 1

    def write_raw(self, path, frames):
        """Writes the first `frames` frames as raw YUV."""
        with open(self.path, "rb") as f, open(path, "wb") as out:
            if self.y4m:
                f.seek(self.data_start)
            for _ in range(frames):
                if self.y4m:
                    f.readline(65536)
                out.write(f.read(self.frame_size))


def stored_rate_of(stream):
    """The float the stream stores as its rate: bytes 1 to 4, little-endian binary32."""
    with open(stream, "rb") as f:
        head = f.read(5)
    if len(head) < 5:
        fail("%s is too short to be a stream" % stream)
    return struct.unpack("<f", head[1:5])[0]


def rate_text(rate):
    """Text that reads back as the same binary32 value, as the programs read rates."""
    for digits in range(1, 10):
        text = "%.*g" % (digits, rate)
        if struct.unpack("<f", struct.pack("<f", float(text)))[0] == rate:
            return text
    return "%.9g" % rate


def as_float32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def parse_psnr(text):
    match = PSNR_LINE.search(text)
    if not match:
        fail("no PSNR line in: " + text.strip())
    return [float(v) for v in match.groups()]


class Swell_Tools:
    """Decodes and measures through the swell command."""

    def __init__(self, swell, layout):
        self.swell = swell
        self.layout = layout

    def stream_facts(self, stream):
        import json
        info = json.loads(run([self.swell, "info", "--json", stream]))
        return info["width"], info["height"], info["gop_count"] * 16, float(info["rate"])

    def decode(self, stream, rate, frames, out):
        run([self.swell, "decode", stream, out, "--rate", rate_text(rate), "--layout", self.layout,
             "--frames", str(frames), "--quiet"])

    def psnr(self, reference, decoded, width, height):
        return parse_psnr(run([self.swell, "psnr", reference, decoded, "--size", "%dx%d" % (width, height),
                               "--layout", self.layout]))


class Program_Tools:
    """Decodes and measures through the decoder program and yuv_psnr of a build directory."""

    def __init__(self, build, layout):
        self.decoder = os.path.join(build, "dec" + layout)
        self.yuv_psnr = os.path.join(build, "tools", "yuv_psnr")
        self.layout = layout
        for program in (self.decoder, self.yuv_psnr):
            if not os.access(program, os.X_OK):
                fail("no program %s" % program)

    def stream_facts(self, stream):
        return None, None, None, stored_rate_of(stream)

    def decode(self, stream, rate, frames, out):
        run([self.decoder, stream, out, rate_text(rate)])
        # The decoder writes whole GOPs; keep the frames the reference has.
        with open(out, "r+b") as f:
            f.truncate(frames * self.frame_size)

    def psnr(self, reference, decoded, width, height):
        return parse_psnr(run([self.yuv_psnr, reference, decoded, str(height), str(width), self.layout]))


def x264_rows(tools, reference, source, frames, rates, work, layout):
    """x264 at each rate (ultrafast and medium), measured as the swell decodes are; the
    bits per pixel come from the bytes it wrote."""
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        print("rd_curve.py: no ffmpeg, leaving x264 out", file=sys.stderr)
        return []
    encoders = subprocess.run([ffmpeg, "-hide_banner", "-encoders"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True).stdout
    if " libx264 " not in encoders:
        print("rd_curve.py: ffmpeg has no libx264, leaving x264 out", file=sys.stderr)
        return []
    pixel_format = "yuv420p" if layout == "420" else "yuv422p"
    fps_n, fps_d = source.frame_rate or (25, 1)
    pixels = source.width * source.height * frames
    rows = []
    for preset in ("ultrafast", "medium"):
        for rate in rates:
            kbps = rate * source.width * source.height * fps_n / fps_d / 1000.0
            coded = os.path.join(work, "x264.264")
            decoded = os.path.join(work, "x264.yuv")
            common = [ffmpeg, "-nostdin", "-loglevel", "error", "-y"]
            run(common + ["-f", "rawvideo", "-pix_fmt", pixel_format, "-s", "%dx%d" % (source.width, source.height),
                          "-r", "%d/%d" % (fps_n, fps_d), "-i", reference, "-c:v", "libx264", "-preset", preset,
                          "-b:v", "%.3fk" % kbps, "-f", "h264", coded])
            run(common + ["-i", coded, "-frames:v", str(frames), "-f", "rawvideo", "-pix_fmt", pixel_format, decoded])
            size = os.path.getsize(coded)
            y, u, v, everything = tools.psnr(reference, decoded, source.width, source.height)
            rows.append({"codec": "x264 " + preset, "rate": rate_text(rate), "bits_per_pixel": size * 8.0 / pixels,
                         "bytes": size, "psnr_y": y, "psnr_u": u, "psnr_v": v, "psnr_all": everything})
            print("%-15s %-6s %.4f bit/pixel  Y %6.2f dB  all %6.2f dB" % (rows[-1]["codec"], label_of(rate),
                                                                          rows[-1]["bits_per_pixel"], y,
                                                                   everything), file=sys.stderr)
    return rows


def legend_name(codec):
    """The codec as the legend shows it, with what each of its points is."""
    if codec == "swell":
        return "swell (one stream, decoded at each rate)"
    return codec + " (one encode per point)"


def label_of(rate):
    """A rate as a label: three significant digits."""
    return "%.3g" % rate


def have_matplotlib():
    try:
        import matplotlib  # noqa: F401
        import numpy  # noqa: F401
    except ImportError:
        return False
    return True


def plot(rows, out_png, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    import numpy as np

    figure, axes = plt.subplots(figsize=(8, 5.5), dpi=120)
    codecs = []
    for row in rows:
        if row["codec"] not in codecs:
            codecs.append(row["codec"])
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for i, codec in enumerate(codecs):
        points = sorted((r for r in rows if r["codec"] == codec), key=lambda r: r["bits_per_pixel"])
        x = np.array([p["bits_per_pixel"] for p in points])
        for key, style, label in (("psnr_y", "-o", "PSNR-Y"), ("psnr_all", "--s", "PSNR all samples")):
            y = np.array([p[key] for p in points])
            shown = np.isfinite(y)
            axes.plot(x[shown], y[shown], style, color=colours[i % len(colours)], markersize=4,
                      label="%s, %s" % (legend_name(codec), label))
    axes.set_xscale("log")
    # Labels at 1, 2 and 5 of every decade: the ladder spans less than two decades.
    axes.xaxis.set_major_locator(matplotlib.ticker.LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    axes.xaxis.set_major_formatter(matplotlib.ticker.FormatStrFormatter("%g"))
    axes.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    axes.set_xlabel("bits per luma pixel")
    axes.set_ylabel("PSNR (dB)")
    axes.set_title(title)
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(out_png)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source", help="the clip the stream was encoded from (Y4M or raw)")
    parser.add_argument("stream", help="the swell stream")
    parser.add_argument("out_png", help="the plot to write; the table goes to the same name with .csv")
    parser.add_argument("--layout", choices=("420", "422"), help="chroma layout (default: the Y4M header's, else 420)")
    parser.add_argument("--size", help="WxH of a raw SOURCE")
    parser.add_argument("--x264", action="store_true", help="add x264 ultrafast and medium at the same rates")
    parser.add_argument("--swell", help="the swell program (default: $SWELL, else build/release/swell)")
    parser.add_argument("--programs", metavar="DIR",
                        help="decode with DIR/dec420|dec422 and measure with DIR/tools/yuv_psnr instead of swell")
    parser.add_argument("--points", type=int, default=10, help="decodes in the ladder (default 10)")
    parser.add_argument("--lowest", type=float, default=50.0,
                        help="the lowest rate is the stored one divided by this (default 50)")
    args = parser.parse_args()
    if args.points < 2 or args.lowest <= 1:
        fail("--points must be at least 2 and --lowest above 1")

    size = None
    if args.size:
        match = re.fullmatch(r"(\d+)[xX](\d+)", args.size)
        if not match:
            fail("--size must be WxH")
        size = int(match.group(1)), int(match.group(2))
    source = Source(args.source, size, args.layout or "420")
    layout = args.layout or source.layout
    if source.layout != layout:
        fail("--layout %s does not match %s (%s)" % (layout, args.source, source.layout))

    if args.programs:
        tools = Program_Tools(args.programs, layout)
        tools.frame_size = source.frame_size
    else:
        swell = args.swell or os.environ.get("SWELL") or os.path.join(ROOT, "build", "release", "swell")
        if not args.swell and not os.environ.get("SWELL") and not os.access(swell, os.X_OK):
            swell = shutil.which("swell") or swell  # no build tree: the installed one
        if not os.access(swell, os.X_OK):
            fail("no swell program at %s (give --swell PATH, or --programs DIR for the decoder programs)" % swell)
        tools = Swell_Tools(swell, layout)

    # Checked before anything is decoded: without matplotlib only the table is written.
    plotting = have_matplotlib()
    if not plotting:
        print("rd_curve.py: no matplotlib, so no plot: the table goes to %s; install it with "
              "'apt-get install python3-matplotlib'" % (os.path.splitext(args.out_png)[0] + ".csv"), file=sys.stderr)

    width, height, stream_frames, stored = tools.stream_facts(args.stream)
    if width is not None and (width, height) != (source.width, source.height):
        fail("%s is %dx%d but %s is %dx%d" % (args.stream, width, height, args.source, source.width, source.height))
    if not (stored > 0 and math.isfinite(stored)):
        fail("%s stores no usable rate" % args.stream)
    frames = source.frames if stream_frames is None else min(source.frames, stream_frames)
    # From the stored rate down, evenly spaced on a log scale; each rate as the float a
    # decoder reads, never above the stored one.
    rates = [stored] + [as_float32(stored * args.lowest ** (-i / (args.points - 1))) for i in range(1, args.points)]
    rates = [min(r, stored) for r in rates]

    rows = []
    with tempfile.TemporaryDirectory(prefix="rd_curve_") as work:
        reference = os.path.join(work, "reference.yuv")
        source.write_raw(reference, frames)
        decoded = os.path.join(work, "decoded.yuv")
        for rate in rates:
            tools.decode(args.stream, rate, frames, decoded)
            y, u, v, everything = tools.psnr(reference, decoded, source.width, source.height)
            # The decoder reads every GOP block up to the budget of its rate.
            gop_bytes = math.floor(2.0 * source.width * source.height * rate) - 1
            rows.append({"codec": "swell", "rate": rate_text(rate), "bits_per_pixel": rate,
                         "bytes": gop_bytes * math.ceil(frames / 16), "psnr_y": y, "psnr_u": u, "psnr_v": v,
                         "psnr_all": everything})
            print("swell %-14s Y %6.2f dB  all %6.2f dB" % (label_of(rate), y, everything), file=sys.stderr)
        if args.x264:
            rows += x264_rows(tools, reference, source, frames, rates, work, layout)

    out_csv = os.path.splitext(args.out_png)[0] + ".csv"
    with open(out_csv, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=["codec", "rate", "bits_per_pixel", "bytes", "psnr_y", "psnr_u", "psnr_v",
                                               "psnr_all"])
        writer.writeheader()
        for row in rows:
            writer.writerow(dict(row, bits_per_pixel="%.6f" % row["bits_per_pixel"]))
    title = "%s: %dx%d %s, %d frames, stream stored at %s bits/pixel" % (
        os.path.basename(args.source), source.width, source.height, "4:2:0" if layout == "420" else "4:2:2", frames,
        rate_text(stored))
    if plotting:
        plot(rows, args.out_png, title)
        print("wrote %s and %s" % (args.out_png, out_csv), file=sys.stderr)
    else:
        print("wrote %s" % out_csv, file=sys.stderr)


if __name__ == "__main__":
    main()
