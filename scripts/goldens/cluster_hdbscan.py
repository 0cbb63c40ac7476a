"""Writes tests/data/algorithms/cluster/hdbscan.json from the `hdbscan` package.

Run once:  /path/to/python-with-hdbscan scripts/goldens/cluster_hdbscan.py
(`scripts/bench-peers` installs the package into the project environment; the tests never need it.)
The engine's HDBSCAN has no options: a minimum cluster size of 5, the core distance at the fifth
nearest point counting the point itself, excess-of-mass selection without the root cluster. The
package is run with the same settings. Points are Gaussian blobs far apart, in shuffled order, with
a few far outliers; labels are renumbered by first appearance along point order (noise stays -1),
the order the engine numbers its clusters in.
"""
import importlib.metadata
import json
import pathlib

import hdbscan
import numpy as np

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/data/algorithms/cluster/hdbscan.json"


def first_appearance(labels):
    seen = {}
    return [-1 if label < 0 else seen.setdefault(label, len(seen)) for label in labels]


def blobs(seed, dimensions, sizes, spread, separation, outliers):
    rng = np.random.default_rng(seed)
    parts = []
    for k, size in enumerate(sizes):
        centre = rng.uniform(-1.0, 1.0, dimensions) * separation + k * separation
        parts.append(centre + rng.normal(0.0, spread, (size, dimensions)))
    if outliers:
        parts.append(rng.uniform(-1.0, 1.0, (outliers, dimensions)) * separation * 20)
    points = np.concatenate(parts)
    rng.shuffle(points)
    return points


def main():
    cases = []
    for name, points in [
        ("three blobs in the plane", blobs(1, 2, [30, 30, 30], 0.5, 20.0, 0)),
        ("four blobs of unequal sizes with outliers", blobs(2, 2, [12, 25, 40, 60], 0.8, 30.0, 4)),
        ("five blobs in eight dimensions", blobs(3, 8, [20, 20, 20, 20, 20], 1.0, 40.0, 3)),
        ("two tight blobs and one loose", blobs(4, 3, [15, 15, 50], 0.3, 25.0, 0)),
    ]:
        labels = hdbscan.HDBSCAN(min_cluster_size=5, min_samples=5, metric="euclidean",
                                 cluster_selection_method="eom",
                                 allow_single_cluster=False).fit(points).labels_
        cases.append({"name": name, "points": points.tolist(),
                      "labels": first_appearance(labels.tolist())})
    OUT.write_text(json.dumps({"source": "hdbscan " + importlib.metadata.version("hdbscan"),
                               "cases": cases}) + "\n")


if __name__ == "__main__":
    main()
