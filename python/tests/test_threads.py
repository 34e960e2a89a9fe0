"""Threads: the library entered by one thread at a time, the GIL given up
while a call waits on the file."""

import os
import subprocess
import sys
import threading
import time

import numpy as np

import dset


def test_threads_share_a_handle_and_write_another_file(tmp_path, demo_path):
    # The library keeps process-wide state; the binding lets one thread in
    # at a time, so concurrent readers and a writer see consistent data.
    with dset.open(demo_path) as ds:
        expected = [r.raw.dump() for r in ds]
    failures = []

    def reader(ds):
        try:
            for _ in range(30):
                assert [r.raw.dump() for r in ds] == expected
        except Exception as error:  # reported by the main thread
            failures.append(error)

    def writer(path):
        try:
            with dset.open(path, "create") as out:
                for k in range(60):
                    out.append({"AID_region_name": "t%d" % k,
                                "FID_ordinate_values": np.full(100, k, np.float32)})
        except Exception as error:
            failures.append(error)

    with dset.open(demo_path) as ds:
        threads = [threading.Thread(target=reader, args=(ds,)) for _ in range(3)]
        threads.append(threading.Thread(target=writer, args=(tmp_path / "t.dset",)))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []
    with dset.open(tmp_path / "t.dset") as out:
        assert len(out) == 60
        assert [r.raw["FID_ordinate_values"][0] for r in out] == list(range(60))


def test_gil_is_released_while_open_waits_for_another_process_lock(tmp_path, demo_path):
    path = tmp_path / "locked.dset"
    path.write_bytes(demo_path.read_bytes())
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import dset, sys, time\n"
         "ds = dset.open(sys.argv[1], 'w')\n"
         "print('locked', flush=True)\n"
         "time.sleep(1.5)\n"
         "ds.close()\n", str(path)],
        stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert holder.stdout.readline().strip() == "locked"
        opened = []
        waiter = threading.Thread(target=lambda: opened.append(dset.open(path, "w")))
        start = time.monotonic()
        waiter.start()
        ticks = 0
        while waiter.is_alive():
            time.sleep(0.01)
            ticks += 1
        waited = time.monotonic() - start
    finally:
        holder.wait(timeout=30)
    assert opened, "the open should succeed once the other process lets go"
    opened[0].close()
    # The open retried once a second for about 1.5 s; had it kept the GIL,
    # this thread would have stood still for all of it.
    assert waited >= 1.0
    assert ticks >= 20


def test_threads_opening_one_file_at_once_share_its_handle(demo_path):
    # Readers that open the same file at the same moment all get the one
    # handle (none sees "already open"), and it closes with the last.
    failures, handles = [], []
    start = threading.Barrier(8)

    def reader():
        try:
            start.wait()
            for _ in range(20):
                with dset.open(demo_path) as ds:
                    handles.append(ds._ds)
                    assert ds[1].name == "Survey"
        except Exception as error:  # reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=reader) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert len(handles) == 160
    assert dset._open_files == {} and dset._shared == {}
