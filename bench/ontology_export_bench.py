"""Ontology export beside orjson and PyYAML, plus adoption and reopen of the same document.

    python bench/ontology_export_bench.py [--entity-types 20000] [--properties 200000]

The engine exports the document given from Python ("suggested" source: conversion, canonical
order, validation, the pretty JSON or YAML text, and the atomic write with fsync). The peers dump
the same dict with `orjson.dumps(doc, option=orjson.OPT_INDENT_2)` and
`yaml.dump(doc, Dumper=yaml.CSafeDumper, sort_keys=False)`, then write and fsync the file. Each
side runs in a child process of its own, so each reports its own peak memory.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def make_document(entity_types: int, properties: int) -> dict:
    per_type = max(1, properties // entity_types)
    return {
        "ontology_id": "generated",
        "version": "1.0",
        "entity_types": [{"name": f"Type{i:06d}", "abstract": False} for i in range(entity_types)],
        "relation_types": [],
        "properties": [{"owner": f"Type{i // per_type:06d}", "name": f"prop{i % per_type:03d}",
                        "type": "utf8", "nullable": True, "multivalued": False}
                       for i in range(entity_types * per_type)],
        "constraints": [],
        "migrations": [],
    }


def write_synced(path: Path, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1000.0


def engine_side(doc: dict, work: Path) -> dict:
    import knotwright

    kw = knotwright.KnotWright()
    out = {}
    out["json_ms"] = timed(lambda: kw.export_ontology("suggested", str(work / "e.json"), "json",
                                                      document=doc))
    out["yaml_ms"] = timed(lambda: kw.export_ontology("suggested", str(work / "e.yaml"), "yaml",
                                                      document=doc))
    source = work / "adopt.json"
    source.write_text(json.dumps(doc))
    # The same exports from the loaded document: no conversion from Python on the way.
    kw.load_ontology(str(source))
    out["loaded_json_ms"] = timed(lambda: kw.export_ontology("loaded", str(work / "l.json"), "json"))
    out["loaded_yaml_ms"] = timed(lambda: kw.export_ontology("loaded", str(work / "l.yaml"), "yaml"))
    project = work / "project"
    project.mkdir()
    engine = knotwright.KnotWright(str(project))
    out["adopt_ms"] = timed(lambda: engine.adopt_ontology(str(source), "strict",
                                                          operation_uuid=str(uuid.uuid4())))
    engine.close()
    out["reopen_ms"] = timed(lambda: knotwright.KnotWright(str(project)))
    out["peak_rss_mib"] = peak_rss_mib()
    return out


def peer_side(doc: dict, work: Path) -> dict:
    import orjson
    import yaml

    out = {}
    out["json_ms"] = timed(lambda: write_synced(work / "p.json",
                                                orjson.dumps(doc, option=orjson.OPT_INDENT_2)))
    out["yaml_ms"] = timed(lambda: write_synced(
        work / "p.yaml", yaml.dump(doc, Dumper=yaml.CSafeDumper, sort_keys=False).encode()))
    out["peak_rss_mib"] = peak_rss_mib()
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--entity-types", type=int, default=20_000)
    parser.add_argument("--properties", type=int, default=200_000)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--side", choices=["engine", "peer"], default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    entity_types = max(1, int(args.entity_types * args.scale))
    properties = max(1, int(args.properties * args.scale))
    if args.side:
        doc = make_document(entity_types, properties)
        with tempfile.TemporaryDirectory() as work:
            side = engine_side if args.side == "engine" else peer_side
            print(json.dumps(side(doc, Path(work))))
        return
    common = [sys.executable, __file__, "--entity-types", str(entity_types), "--properties",
              str(properties)]
    ours = json.loads(subprocess.run(common + ["--side", "engine"], check=True,
                                     stdout=subprocess.PIPE, text=True).stdout)
    peer = json.loads(subprocess.run(common + ["--side", "peer"], check=True,
                                     stdout=subprocess.PIPE, text=True).stdout)
    print(f"ontology export of {entity_types:,} entity types and {properties:,} properties")
    for form, goal in (("json", 1.5), ("yaml", 1.0)):
        mine, theirs = ours[f"{form}_ms"], peer[f"{form}_ms"]
        loaded = ours[f"loaded_{form}_ms"]
        print(f"{form:5s} engine {mine:9.1f} ms   peer {theirs:9.1f} ms   ratio {mine / theirs:6.2f}"
              f"   (goal at most {goal});   from the loaded document {loaded:9.1f} ms"
              f"   ratio {loaded / theirs:6.2f}")
    print(f"adoption {ours['adopt_ms']:.1f} ms, reopen {ours['reopen_ms']:.1f} ms")
    print(f"peak RSS: engine {ours['peak_rss_mib']:.1f} MiB, peer {peer['peak_rss_mib']:.1f} MiB")


if __name__ == "__main__":
    main()
