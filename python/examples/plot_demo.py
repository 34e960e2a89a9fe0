#!/usr/bin/env python3
"""Plots the survey spectrum and the Si map of the example dataset.

    ./build/release/make_demo examples/demo.dset
    PYTHONPATH=build/release/python python3 python/examples/plot_demo.py \\
        [examples/demo.dset [doc/demo_plot.png]]

The spectrum is the record's (abscissa, ordinate) as the command's CSV export
computes it; the map is the record's counts laid out as its points per line
and lines.
"""

import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import dset  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def first(ds, scan_type):
    """The first acquisition of the given scan type ("F_SPECTRUM", ...)."""
    for record in ds:
        obj = record.raw
        if record.kind == "acquisition" and str(obj.get("AID_scan_type")) == scan_type:
            return record, obj
    raise SystemExit("plot_demo: %s holds no %s record" % (ds.path, scan_type))


def main(argv):
    path = argv[1] if len(argv) > 1 else os.path.join(ROOT, "examples", "demo.dset")
    out = argv[2] if len(argv) > 2 else os.path.join(ROOT, "doc", "demo_plot.png")
    with dset.open(path) as ds:
        spectrum, survey = first(ds, "F_SPECTRUM")
        energy, counts = spectrum.spectrum()
        mapped, image = first(ds, "F_MAPPING")
        nx, ny = image["AID_coord_n_points_x"], image["AID_coord_n_lines_y"]
        counts_map = image["FID_map_counts"].reshape(ny, nx)  # a view, no copy
        comment = ds.comment

    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4), width_ratios=[3, 2])
    left.plot(energy, counts, color="tab:blue")
    left.set_xlabel("%s (%s)" % (survey.get("FID_abscissa_label", "Abscissa"),
                                 survey.get("FID_abscissa_units", "")))
    left.set_ylabel(survey.get("FID_ordinate_label", "Ordinate"))
    left.set_title("%s (record %d)" % (spectrum.name, spectrum.number))
    shown = right.imshow(counts_map, origin="lower", cmap="viridis")
    right.set_title("%s (record %d, %d x %d)" % (mapped.name, mapped.number, nx, ny))
    right.set_xlabel("point")
    right.set_ylabel("line")
    fig.colorbar(shown, ax=right, label="counts")
    fig.suptitle(comment)
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print("plot_demo: wrote %s" % out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
