"""swell.dask on a LocalCluster of three worker processes: the programs' bytes, also
when a worker is killed in the middle of a run."""

import os
import signal
import numpy as np
import pytest

import swell.dask
from conftest import Clip, run, write_y4m

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=":0",
                                       silence_logs=40)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """Multi-GOP clips: 4:2:0 as Y4M whose FRAME lines carry parameters, 4:2:2 raw; both end inside a GOP."""
    directory = tmp_path_factory.mktemp("dask")
    clip420 = Clip(directory, 64, 48, 90, "420", seed=3)
    write_y4m(directory / "clip420.y4m", clip420.planes, "420", fps=(30000, 1001), frame_parameters=True)
    clip422 = Clip(directory, 48, 32, 70, "422", seed=4)
    return {
        "420": (directory / "clip420.y4m", {}, clip420),
        "422": (clip422.raw, {"size": (48, 32), "layout": "422"}, clip422),
    }


def swell_encode(source, options, output, rate):
    arguments = ["encode", source, output, "--rate", rate, "--quiet"]
    if options:
        arguments += ["--size", "%dx%d" % options["size"], "--layout", options["layout"]]
    run("swell", *arguments)
    return output.read_bytes()


@pytest.mark.parametrize("layout", ("420", "422"))
def test_encode_on_the_cluster_writes_the_file_of_swell_encode(client, sources, tmp_path, layout):
    source, options, _ = sources[layout]
    expected = swell_encode(source, options, tmp_path / "expected.bin", 0.6)
    length = swell.dask.encode(client, str(source), str(tmp_path / "out.bin"), 0.6, **options)
    assert (tmp_path / "out.bin").read_bytes() == expected and length == len(expected)
    assert swell.info(expected)["gop_count"] > 4
    assert sorted(p.name for p in tmp_path.iterdir()) == ["expected.bin", "out.bin"]  # no file left behind


def test_an_odd_picture_size_encodes_and_decodes_as_the_command_does(client, tmp_path):
    rng = np.random.default_rng(5)
    planes = [rng.integers(0, 256, shape, dtype=np.uint8) for shape in ((40, 17, 33), (40, 9, 17), (40, 9, 17))]
    write_y4m(tmp_path / "odd.y4m", planes, "420", fps=(24, 1))
    expected = swell_encode(tmp_path / "odd.y4m", {}, tmp_path / "expected.bin", 1.5)
    swell.dask.encode(client, str(tmp_path / "odd.y4m"), str(tmp_path / "out.bin"), 1.5)
    assert (tmp_path / "out.bin").read_bytes() == expected
    run("swell", "decode", tmp_path / "expected.bin", tmp_path / "expected.y4m", "--rate", 0.5, "--quiet")
    assert swell.dask.decode(client, str(tmp_path / "out.bin"), str(tmp_path / "out.y4m"), 0.5) == 40
    assert (tmp_path / "out.y4m").read_bytes() == (tmp_path / "expected.y4m").read_bytes()


def test_encode_many_codes_one_file_per_task(client, sources, tmp_path):
    jobs = [(str(sources["420"][0]), str(tmp_path / "a.bin")),
            {"source": str(sources["422"][0]), "output": str(tmp_path / "b.bin"), "rate": 0.3, **sources["422"][1]}]
    lengths = swell.dask.encode_many(client, jobs, 0.6, progress=False)
    assert (tmp_path / "a.bin").read_bytes() == swell_encode(sources["420"][0], {}, tmp_path / "ea.bin", 0.6)
    assert (tmp_path / "b.bin").read_bytes() == swell_encode(sources["422"][0], sources["422"][1],
                                                             tmp_path / "eb.bin", 0.3)
    assert lengths == [(tmp_path / "a.bin").stat().st_size, (tmp_path / "b.bin").stat().st_size]


@pytest.mark.parametrize("layout, output, rate", [("420", "out.y4m", 0.25), ("422", "out.yuv", None)])
def test_decode_on_the_cluster_writes_the_file_of_swell_decode(client, sources, tmp_path, layout, output, rate):
    source, options, _ = sources[layout]
    stream = tmp_path / "s.bin"
    swell_encode(source, options, stream, 0.6)
    rate_arguments = [] if rate is None else ["--rate", rate]
    run("swell", "decode", stream, tmp_path / ("expected" + output[3:]), "--layout", layout, "--quiet",
        *rate_arguments)
    for gops_per_task in (1, 4):
        frames = swell.dask.decode(client, str(stream), str(tmp_path / output), rate, layout=layout,
                                   gops_per_task=gops_per_task)
        assert (tmp_path / output).read_bytes() == (tmp_path / ("expected" + output[3:])).read_bytes()
        assert frames == swell.info(stream.read_bytes())["trailer"]["frame_count"]


def kill_a_busy_worker(client, killed):
    """A progress callback: once the first result is in, the others are running or held by
    the workers, and killing one loses them; the scheduler computes them again elsewhere."""
    pids = client.run(os.getpid)

    def progress(done, total):
        if not killed:
            busy = [w for w, keys in client.processing().items() if keys and w in pids] or list(pids)
            killed.append(pids[busy[0]])
            os.kill(pids[busy[0]], signal.SIGKILL)

    return progress


@pytest.mark.parametrize("job", ("encode", "decode"))
def test_a_worker_killed_mid_run_leaves_the_output_identical(client, sources, tmp_path, job):
    source, options, _ = sources["420"]
    stream = tmp_path / "expected.bin"
    swell_encode(source, options, stream, 0.6)
    killed = []
    if job == "encode":
        swell.dask.encode(client, str(source), str(tmp_path / "out.bin"), 0.6,
                          progress=kill_a_busy_worker(client, killed))
        assert (tmp_path / "out.bin").read_bytes() == stream.read_bytes()
    else:
        run("swell", "decode", stream, tmp_path / "expected.y4m", "--quiet")
        swell.dask.decode(client, str(stream), str(tmp_path / "out.y4m"), progress=kill_a_busy_worker(client, killed))
        assert (tmp_path / "out.y4m").read_bytes() == (tmp_path / "expected.y4m").read_bytes()
    assert killed
    client.wait_for_workers(3, timeout=60)


def test_inputs_refused_by_the_client_leave_no_output(client, sources, tmp_path):
    (tmp_path / "short.yuv").write_bytes(bytes(1000))
    with pytest.raises(ValueError, match="needs size"):
        swell.dask.encode(client, str(tmp_path / "short.yuv"), str(tmp_path / "o.bin"), 0.5)
    with pytest.raises(ValueError, match="not a whole number of frames"):
        swell.dask.encode(client, str(tmp_path / "short.yuv"), str(tmp_path / "o.bin"), 0.5, size=(32, 32),
                          layout="420")
    (tmp_path / "cut.y4m").write_bytes(b"YUV4MPEG2 W32 H32 F25:1 C420\nFRAME\n" + bytes(100))
    with pytest.raises(ValueError, match="ends inside frame 0"):
        swell.dask.encode(client, str(tmp_path / "cut.y4m"), str(tmp_path / "o.bin"), 0.5)
    assert not (tmp_path / "o.bin").exists()
    (tmp_path / "s.bin").write_bytes(swell.encode(sources["422"][2].planes, 0.5, layout="422"))
    with pytest.raises(swell.Error, match="decoding rate above the stream's rate"):
        swell.dask.decode(client, str(tmp_path / "s.bin"), str(tmp_path / "o.yuv"), 0.7, layout="422")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cut.y4m", "s.bin", "short.yuv"]
