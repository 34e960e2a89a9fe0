#!/usr/bin/env python3
"""Plots the survey spectrum and the Si map of the example dataset.

    ./build/build/make_demo demo.dset
    PYTHONPATH=build/build/python python3 python/examples/plot_demo.py \\
        [demo.dset [OUTPUT]]

The dataset defaults to examples/demo.dset of this tree (what `make run`
writes). The picture goes to OUTPUT: a file name, or a directory that
receives demo_plot.png; by default demo_plot.png in the current directory.

The spectrum is the record's (abscissa, ordinate) as the command's CSV export
computes it, drawn with a binding-energy axis running from high to low as
surface-analysis spectra are; the map is the record's counts laid out as its
points per line and lines.
"""

import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import dset  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PICTURE = "demo_plot.png"


def first(ds, scan_type):
    """The first acquisition of the given scan type ("F_SPECTRUM", ...)."""
    for record in ds:
        obj = record.raw
        if record.kind == "acquisition" and str(obj.get("AID_scan_type")) == scan_type:
            return record, obj
    raise SystemExit("plot_demo: %s holds no %s record" % (ds.path, scan_type))


def draw(path):
    """The figure of the dataset at path: the spectrum left, the map right."""
    with dset.open(path) as ds:
        spectrum, survey = first(ds, "F_SPECTRUM")
        energy, counts = spectrum.spectrum()
        mapped, image = first(ds, "F_MAPPING")
        nx, ny = image["AID_coord_n_points_x"], image["AID_coord_n_lines_y"]
        counts_map = image["FID_map_counts"].reshape(ny, nx)  # a view, no copy
        comment = ds.comment

    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4), width_ratios=[3, 2])
    left.plot(energy, counts, color="tab:blue")
    label = survey.get("FID_abscissa_label", "Abscissa")
    left.set_xlabel("%s (%s)" % (label, survey.get("FID_abscissa_units", "")))
    if "binding" in label.lower():
        left.set_xlim(max(energy), min(energy))
    left.set_ylabel(survey.get("FID_ordinate_label", "Ordinate"))
    left.set_title("%s (record %d)" % (spectrum.name, spectrum.number))
    shown = right.imshow(counts_map, origin="lower", cmap="viridis")
    right.set_title("%s (record %d, %d x %d)" % (mapped.name, mapped.number, nx, ny))
    right.set_xlabel("point")
    right.set_ylabel("line")
    fig.colorbar(shown, ax=right, label="counts")
    fig.suptitle(comment)
    fig.tight_layout()
    return fig


def output_path(argument):
    """Where the picture goes for the OUTPUT argument (None: not given)."""
    if argument is None:
        return PICTURE
    if os.path.isdir(argument):
        return os.path.join(argument, PICTURE)
    return argument


def main(argv):
    if len(argv) > 3 or any(a in ("-h", "--help") for a in argv[1:]):
        print(__doc__.strip(), file=sys.stderr if len(argv) > 3 else sys.stdout)
        return 2 if len(argv) > 3 else 0
    path = argv[1] if len(argv) > 1 else os.path.join(ROOT, "examples", "demo.dset")
    out = output_path(argv[2] if len(argv) > 2 else None)
    fig = draw(path)
    fig.savefig(out, dpi=100)
    plt.close(fig)
    print("plot_demo: wrote %s" % out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
