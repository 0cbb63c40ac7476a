"""``epistemic_snapshot`` over `--assertions` assertions, each with one status event and one
reasoning record and a member of one of `--groups` hypothesis groups, and ``apply_valid_time``
over the same assertions with one validity event each; beside DuckDB computing, from the same
generation's Parquet files, each assertion's current status, reasoning and sources and each
group's current members (the snapshot), and each assertion's latest validity event at the
cutoff with its verdict (valid time). Each side runs in its own process, so its peak memory is
its own; seeding (by the benchmark binary, straight into one generation) is not timed.

    python bench/epistemic_bench.py --binary build-bench/epistemic_bench
                                    [--assertions 100000] [--groups 1000] [--dir /tmp]
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import statistics
import sys
import tempfile
import time

from bench_support import run_measured

CALLS = 3


def participant(root: str, family: str) -> str:
    with open(os.path.join(root, "CURRENT")) as f:
        generation = json.load(f)["generation_uuid"]
    found = glob.glob(os.path.join(root, "generations", generation, "participants", "*",
                                   family + ".parquet"))
    if len(found) != 1:
        raise SystemExit(f"no single {family} participant in {root}")
    return found[0]


def snapshot_sql(root: str, cutoff: int) -> str:
    p = lambda family: f"read_parquet('{participant(root, family)}')"  # noqa: E731
    return f"""
WITH a AS (SELECT assertion_uuid, recorded_at FROM {p('assertions')}
           WHERE epoch_us(recorded_at) <= {cutoff}),
s AS (SELECT assertion_uuid,
             arg_max(struct_pack(status := status, id := status_event_uuid),
                     (recorded_at, status_event_uuid)) AS current,
             list(status_event_uuid) AS events
      FROM {p('assertion_status_events')} WHERE epoch_us(recorded_at) <= {cutoff}
      GROUP BY assertion_uuid),
r AS (SELECT assertion_uuid, list(reasoning_uuid ORDER BY recorded_at, reasoning_uuid) AS history
      FROM {p('reasoning')} WHERE epoch_us(recorded_at) <= {cutoff} GROUP BY assertion_uuid),
m AS (SELECT group_uuid, assertion_uuid,
             arg_max(action, (recorded_at, membership_event_uuid)) AS last,
             list(membership_event_uuid) AS events
      FROM {p('hypothesis_membership_events')} WHERE epoch_us(recorded_at) <= {cutoff}
      GROUP BY group_uuid, assertion_uuid),
g AS (SELECT group_uuid, list(assertion_uuid ORDER BY assertion_uuid)
                           FILTER (WHERE last = 'added') AS members,
             flatten(list(events)) AS events
      FROM m GROUP BY group_uuid)
SELECT 'assertion' AS entity_kind, a.assertion_uuid, NULL AS group_uuid, s.current.status,
       s.current.id AS status_event_uuid, r.history,
       list_sort(list_distinct(list_concat([a.assertion_uuid], s.events, r.history))) AS sources
FROM a LEFT JOIN s USING (assertion_uuid) LEFT JOIN r USING (assertion_uuid)
UNION ALL
SELECT 'hypothesis_group', NULL, h.group_uuid, NULL, NULL, NULL,
       list_sort(list_distinct(list_concat([h.group_uuid], g.events)))
FROM {p('hypothesis_groups')} h LEFT JOIN g USING (group_uuid)
WHERE epoch_us(h.recorded_at) <= {cutoff}
"""


def valid_time_sql(root: str, cutoff: int, valid_time: int) -> str:
    p = lambda family: f"read_parquet('{participant(root, family)}')"  # noqa: E731
    return f"""
WITH a AS (SELECT assertion_uuid, recorded_at FROM {p('assertions')}
           WHERE epoch_us(recorded_at) <= {cutoff}),
v AS (SELECT assertion_uuid,
             arg_max(struct_pack(id := validity_event_uuid, f := valid_from, t := valid_to),
                     (recorded_at, validity_event_uuid)) AS e
      FROM {p('assertion_validity_events')} WHERE epoch_us(recorded_at) <= {cutoff}
      GROUP BY assertion_uuid)
SELECT a.assertion_uuid, v.e.id AS validity_event_uuid,
       CASE WHEN v.e IS NULL THEN 'uninterpreted' ELSE 'interpreted' END AS interpretation,
       CASE WHEN v.e IS NULL THEN NULL
            ELSE (v.e.f IS NULL OR epoch_us(v.e.f) <= {valid_time})
                 AND (v.e.t IS NULL OR {valid_time} < epoch_us(v.e.t)) END AS is_valid
FROM a LEFT JOIN v USING (assertion_uuid)
ORDER BY a.recorded_at, a.assertion_uuid
"""


def duckdb_child(root: str, cutoff: int) -> None:
    import duckdb
    import resource

    conn = duckdb.connect()
    out = {}
    for name, sql in (("BM_EpistemicSnapshot", snapshot_sql(root, cutoff)),
                      ("BM_ApplyValidTime", valid_time_sql(root, cutoff, 500))):
        samples = []
        for _ in range(CALLS):
            start = time.perf_counter()
            rows = conn.execute(sql).to_arrow_table()
            samples.append(time.perf_counter() - start)
        out[name] = {"ms": statistics.median(samples) * 1000, "rows": rows.num_rows}
    out["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps(out))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build-bench/epistemic_bench")
    parser.add_argument("--assertions", type=int, default=100_000)
    parser.add_argument("--groups", type=int, default=1_000)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--child-duckdb", nargs=2)
    args = parser.parse_args()
    if args.child_duckdb:
        duckdb_child(args.child_duckdb[0], int(args.child_duckdb[1]))
        return
    root = tempfile.mkdtemp(dir=args.dir, prefix="kw-epistemic-")
    env = dict(os.environ, KW_EPISTEMIC_BENCH_ASSERTIONS=str(args.assertions),
               KW_EPISTEMIC_BENCH_GROUPS=str(args.groups), KW_EPISTEMIC_BENCH_DIR=root)
    os.environ.update(env)
    out, _ = run_measured([args.binary, "--seed", root], "seed")
    cutoff = int(out.strip().splitlines()[-1])
    os.environ["KW_EPISTEMIC_BENCH_CUTOFF"] = str(cutoff)
    engine = {}
    for name in ("BM_EpistemicSnapshotCold", "BM_EpistemicSnapshot", "BM_ApplyValidTimeCold",
                 "BM_ApplyValidTime"):
        out, rss = run_measured([args.binary, f"--benchmark_filter=^{name}(/|$)",
                                 "--benchmark_format=json"], name)
        result = json.loads(out)["benchmarks"][0]
        if result.get("error_occurred"):
            raise SystemExit(f"{name}: {result.get('error_message')}")
        engine[name] = {"ms": float(result["real_time"]), "peak_mib": rss}
    out, peer_rss = run_measured([sys.executable, __file__, "--child-duckdb", root, str(cutoff)],
                                 "duckdb")
    peer = json.loads(out.strip().splitlines()[-1])
    print(f"{args.assertions} assertions, {args.groups} groups")
    goals = {"BM_EpistemicSnapshot": 1.5, "BM_ApplyValidTime": 1.5}
    for name, goal in goals.items():
        cold = engine[name + "Cold"]
        print(f"  {name:22} engine warm {engine[name]['ms']:9.1f} ms, cold {cold['ms']:9.1f} ms "
              f"(peak {cold['peak_mib']:7.1f} MiB)  duckdb {peer[name]['ms']:9.1f} ms (peak "
              f"{peer_rss:7.1f} MiB, {peer[name]['rows']} rows)  goal at most {goal}x")
    for name in goals:
        print(f"ratio {name} engine/duckdb: {engine[name]['ms'] / peer[name]['ms']:.2f}")
        print(f"ratio {name}Cold engine/duckdb: "
              f"{engine[name + 'Cold']['ms'] / peer[name]['ms']:.2f}")


if __name__ == "__main__":
    main()
