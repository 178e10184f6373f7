#!/usr/bin/python3
"""Benchmark: swell.dask.encode on a LocalCluster against `swell encode --threads N`.

    PYTHONPATH=build/release/python /usr/bin/python3 python/bench_dask.py [BUILD_DIR]

Codes one 720p 4:2:0 clip of 320 frames (make_sample's synthetic video; CLIP=path.y4m
for another) with both, on the same N cores (the process and the workers pinned to
them), for N workers of one thread each beside N threads of the command. Prints a
Markdown table of medians over RUNS runs (default 3) with the spread of the runs, and
checks that both wrote the same bytes. RATE (default 0.25) and WORKERS (default
"1 2 4 8", capped at the cores this process may use) adjust it. The cluster starts
before the clock does: the figures are the engine's overhead per run, not its start-up.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def main() -> None:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release").resolve()
    sys.path.insert(0, str(build / "python"))
    import swell.dask
    from distributed import Client, LocalCluster

    runs = int(os.environ.get("RUNS", "3"))
    rate = os.environ.get("RATE", "0.25")
    cores = sorted(os.sched_getaffinity(0))
    counts = [n for n in map(int, os.environ.get("WORKERS", "1 2 4 8").split()) if n <= len(cores)]

    with tempfile.TemporaryDirectory(prefix="bench_dask.") as work:
        work = Path(work)
        if "CLIP" in os.environ:
            clip, options, size_arguments = os.environ["CLIP"], {}, []
        else:
            clip = str(work / "clip.yuv")
            subprocess.run([str(build / "tools" / "make_sample"), clip, "720", "1280", "320", "420"], check=True,
                           capture_output=True)
            options, size_arguments = {"size": (1280, 720), "layout": "420"}, ["--size", "1280x720", "--layout", "420"]
        frames = swell.dask.scan_source(clip, options.get("size"), options.get("layout")).frames

        print(f"{frames} frames of {clip}, rate {rate}, medians of {runs} runs (min-max in brackets)\n")
        print("| Cores | swell encode s | swell.dask.encode s | dask / swell | swell fps | dask fps |")
        print("|---:|---:|---:|---:|---:|---:|")
        for n in counts:
            os.sched_setaffinity(0, cores[:n])  # the workers started below inherit it
            command = [str(build / "swell"), "encode", clip, str(work / "command.bin"), "--rate", rate,
                       "--threads", str(n), "--quiet", *size_arguments]
            command_times = [timed(lambda: subprocess.run(command, check=True)) for _ in range(runs)]
            with LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=":0",
                              silence_logs=40) as cluster, Client(cluster) as client:
                swell.dask.encode(client, clip, str(work / "dask.bin"), float(rate), **options)  # warm the workers
                dask_times = [timed(lambda: swell.dask.encode(client, clip, str(work / "dask.bin"), float(rate),
                                                              **options)) for _ in range(runs)]
            if (work / "command.bin").read_bytes() != (work / "dask.bin").read_bytes():
                sys.exit("the two streams differ")
            c, d = statistics.median(command_times), statistics.median(dask_times)
            print(f"| {n} | {c:.3f} ({min(command_times):.3f}-{max(command_times):.3f}) "
                  f"| {d:.3f} ({min(dask_times):.3f}-{max(dask_times):.3f}) | {d / c:.2f} "
                  f"| {frames / c:.1f} | {frames / d:.1f} |", flush=True)
        os.sched_setaffinity(0, cores)


def timed(work) -> float:
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


if __name__ == "__main__":
    main()
