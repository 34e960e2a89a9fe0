"""What other threads write to the process's standard output while a check
or an export runs reaches it whole: the library's messages go through its
message function, and nothing swaps the process's descriptors meanwhile."""

import os
import threading
import time

import dset


def _big_dataset(path, records=20000):
    with dset.open(path, "create") as ds:
        with ds.batch():
            for k in range(records):
                ds.append({"AID_technique": "F_XPS", "AID_scan_type": "F_SPECTRUM",
                           "AID_region_name": "r%d" % k, "AID_spectrum_start": 100.0 + k,
                           "AID_spectrum_step_size": 0.5,
                           "FID_ordinate_values": [float(v) for v in range(50)]})


def _writing_lines_during(work, capfd):
    stop = threading.Event()
    sent = []

    def writer():
        n = 0
        while not stop.is_set():
            line = "line %d from another thread\n" % n
            os.write(1, line.encode())
            sent.append(line)
            n += 1
            time.sleep(0.001)

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        time.sleep(0.02)
        before = len(sent)
        work()
        during = len(sent) - before
        time.sleep(0.02)
    finally:
        stop.set()
        thread.join()
    out = capfd.readouterr().out
    received = [line + "\n" for line in out.splitlines() if line.endswith("from another thread")]
    # The point is lines written while the work ran: there must be some.
    assert during > 5, during
    return sent, received


def test_lines_of_another_thread_survive_a_check_and_an_export(tmp_path, capfd):
    path = tmp_path / "big.dset"
    _big_dataset(path)
    capfd.readouterr()

    result = None

    def check():
        nonlocal result
        result = dset.check(path)

    sent, received = _writing_lines_during(check, capfd)
    assert result.status == 0
    assert received == sent

    sent, received = _writing_lines_during(
        lambda: dset.export(path, "jsonl", str(tmp_path / "big.jsonl")), capfd)
    assert received == sent
    with open(tmp_path / "big.jsonl", encoding="utf-8") as exported:
        assert sum(1 for _ in exported) == 20000
