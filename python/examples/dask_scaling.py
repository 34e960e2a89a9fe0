#!/usr/bin/env python3
"""Measures how a survey of an archive scales on Dask: records per second
for a plain loop over the files and for a local cluster of 1, 2, 4 and 8
worker processes, all in one run on the same archive, and draws the figure.

    PYTHONPATH=build/release/python /usr/bin/python3 python/examples/dask_scaling.py \
        --out doc/dask_scaling.png

The archive is one dataset of spectra written once through the module and
copied to every file (the survey reads each copy as a file of its own). The
survey is the same work in every case: every record of every file read into
a row of a few scalar fields and its ordinate array (dset.dask.records_of).
Each Dask figure is the best of `--runs` computations, each on freshly
restarted workers that have imported the module (so no result of an earlier
run is reused), with the cluster started outside the timing.
"""

import argparse
import os
import shutil
import tempfile
import time

import numpy as np

import dset
import dset.dask

FIELDS = ["AID_region_name", "AID_technique", "AID_dwell_time", "FID_ordinate_values"]


def build_archive(root, files, records, points):
    source = os.path.join(root, "source.dset")
    rng = np.random.default_rng(20261226)
    with dset.open(source, "create") as ds:
        for k in range(records):
            ds.append({"AID_technique": "F_XPS", "AID_scan_type": "F_SPECTRUM",
                       "AID_region_name": "region %d" % k, "AID_spectrum_start": 1100.0,
                       "AID_spectrum_step_size": -0.5, "AID_dwell_time": 0.05,
                       "FID_ordinate_values": rng.poisson(1000, points).astype(np.float32)})
    paths = []
    for f in range(files):
        path = os.path.join(root, "run%03d.dset" % f)
        shutil.copyfile(source, path)
        paths.append(path)
    return paths


def plain_loop(paths):
    return sum(len(dset.dask.records_of(p, FIELDS)) for p in paths)


def best_of(runs, work, before=None):
    best, count = None, None
    for _ in range(runs):
        if before is not None:
            before()
        start = time.perf_counter()
        count = work()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, count


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=64)
    parser.add_argument("--records", type=int, default=500)
    parser.add_argument("--points", type=int, default=1000)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--out", default="dask_scaling.png")
    args = parser.parse_args()

    import distributed

    root = tempfile.mkdtemp(prefix="dset-scaling-")
    try:
        paths = build_archive(root, args.files, args.records, args.points)
        total = args.files * args.records
        rows = []
        seconds, count = best_of(args.runs, lambda: plain_loop(paths))
        assert count == total
        rows.append(("plain loop", total / seconds))
        for n in (int(w) for w in args.workers.split(",")):
            with distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                          dashboard_address=None) as cluster, \
                    distributed.Client(cluster) as client:
                bag = dset.dask.read_records(paths, FIELDS)

                def fresh():
                    client.restart()
                    client.run(lambda: __import__("dset.dask"))

                seconds, count = best_of(args.runs, lambda: bag.count().compute(), fresh)
                assert count == total
                rows.append(("%d worker%s" % (n, "" if n == 1 else "s"), total / seconds))
        print("%d files x %d records of %d points, %d CPUs" % (args.files, args.records,
                                                               args.points, os.cpu_count()))
        print("%-12s %14s %8s" % ("survey", "records/s", "x loop"))
        for label, rate in rows:
            print("%-12s %14.0f %8.2f" % (label, rate, rate / rows[0][1]))
        draw(rows, args)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def draw(rows, args):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [r[0] for r in rows]
    rates = [r[1] for r in rows]
    fig, ax = plt.subplots(figsize=(6.4, 3.6))
    bars = ax.bar(labels, rates, color=["0.6"] + ["C0"] * (len(rows) - 1))
    for bar, rate in zip(bars, rates):
        ax.annotate("%.0f" % rate, (bar.get_x() + bar.get_width() / 2, bar.get_height()),
                    ha="center", va="bottom", fontsize=8)
    ax.set_ylabel("records per second")
    ax.set_title("Survey of %d files x %d spectra of %d points" % (args.files, args.records,
                                                                    args.points), fontsize=10)
    fig.tight_layout()
    fig.savefig(args.out, dpi=100)
    print("figure:", args.out)


if __name__ == "__main__":
    main()
