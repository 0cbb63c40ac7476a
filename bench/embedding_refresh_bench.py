"""The refresh worker's lag after a SET, and what the write's refresh notice costs it: a project
of ``Doc`` nodes whose titles were published as the provider space "docs" through an OpenRouter
stand-in served over HTTPS in this process (the tests' stand-in, answering at once), beside the
same project without a published space, in one run.

    python bench/embedding_refresh_bench.py [--docs 2000] [--rounds 20] [--debounce 1]

Per round a SET changes one title. Lag: from the SET's return until the worker's succeeded
counter moves (the debounce included). Cost: the SET's own time with the space bound against the
same SET in the project without it (median ratio). Peak resident memory of the process.
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "python"))
sys.path.insert(0, str(REPO / "python"))

from knotwright import KnotWright  # noqa: E402
from provider_server import ProviderServer  # noqa: E402

MODEL = "acme/embed-1"


def project(path: Path, docs: int) -> KnotWright:
    path.mkdir()
    engine = KnotWright(str(path))
    engine.execute("UNWIND range(1, $n) AS i CREATE (:Doc {title: 'doc ' + toString(i)})",
                   {"n": docs})
    return engine


def timed_set(engine: KnotWright, round_: int) -> float:
    start = time.perf_counter()
    engine.execute("MATCH (d:Doc {title: $old}) SET d.title = $new",
                   {"old": f"doc {round_ + 1}", "new": f"changed {round_ + 1}"})
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--debounce", type=int, default=1)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        server = ProviderServer(root, dimensions=8, model=MODEL)
        os.environ["SSL_CERT_FILE"] = str(server.ca_file)
        os.environ.pop("SSL_CERT_DIR", None)
        bound = project(root / "bound", args.docs)
        bound.configure_openrouter("sk-or-bench", origin=server.origin, model=MODEL)
        bound.set_embedding_refresh_project_policy(proactive=True, debounce_millis=args.debounce,
                                                   max_concurrent_jobs=1)
        bound.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=8)
        plain = project(root / "plain", args.docs)
        lags, with_space, without = [], [], []
        for r in range(args.rounds):
            without.append(timed_set(plain, r))
            done = bound.inspect_embedding_refresh("docs")["worker"]["succeeded"]
            with_space.append(timed_set(bound, r))
            returned = time.perf_counter()
            while bound.inspect_embedding_refresh("docs")["worker"]["succeeded"] == done:
                time.sleep(0.0005)
            lags.append(time.perf_counter() - returned)
        server.close()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"refresh lag after a SET: median {statistics.median(lags) * 1000:.1f} ms "
          f"(debounce {args.debounce} ms, {args.docs} documents)")
    print(f"SET with the space bound: {statistics.median(with_space) * 1000:.2f} ms, without: "
          f"{statistics.median(without) * 1000:.2f} ms, ratio "
          f"{statistics.median(with_space) / statistics.median(without):.2f}x")
    print(f"peak RSS {peak:.0f} MiB")


if __name__ == "__main__":
    main()
