"""Quickstart: a small social graph in a project directory, from first load to reopening it."""

import random
import tempfile
import time
import uuid
from pathlib import Path

import pyarrow as pa

import knotwright

PEOPLE = 3000
FRIENDS_EACH = 3
CITIES = ["Lisbon", "Oslo", "Nairobi", "Lima", "Osaka", "Tunis"]


def uuid7():
    """A fresh version-7 UUID: the bulk methods take one per load, to make it idempotent."""
    raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + random.randbytes(10))
    raw[6] = 0x70 | (raw[6] & 0x0F)
    raw[8] = 0x80 | (raw[8] & 0x3F)
    return uuid.UUID(bytes=bytes(raw))


def title(text):
    print()
    print(text)
    print("-" * len(text))


def main(folder):
    print(f"knotwright {knotwright.version()}")
    project = Path(folder) / "social"
    project.mkdir()
    kw = knotwright.KnotWright(str(project))
    print(f"opened {kw!r}")

    title(f"Loading {PEOPLE} people and their friendships")
    rng = random.Random(7)
    started = time.perf_counter()
    people = pa.table({
        "id": list(range(1, PEOPLE + 1)),
        "name": [f"person-{i}" for i in range(1, PEOPLE + 1)],
        "city": [CITIES[i % len(CITIES)] for i in range(1, PEOPLE + 1)],
        "rating": [(i % 97) / 96.0 for i in range(1, PEOPLE + 1)],
    })
    receipt = kw.add_nodes("Person", people, operation_uuid=uuid7())
    # The receipt lists each row's new node in input order: person i is row i - 1.
    node_of = receipt.column("entity_uuid").to_pylist()
    pairs = sorted({(i, rng.randint(1, PEOPLE)) for i in range(1, PEOPLE + 1) for _ in range(FRIENDS_EACH)})
    pairs = [(a, b) for a, b in pairs if a != b]
    friendships = pa.table({
        "src_id": [node_of[a - 1] for a, _ in pairs],
        "dst_id": [node_of[b - 1] for _, b in pairs],
    })
    edges = kw.add_edges("KNOWS", friendships, operation_uuid=uuid7())
    print(f"{receipt.num_rows} people, {edges.num_rows} friendships in {time.perf_counter() - started:.1f} s")

    title("Who lives where (a read, as a pyarrow table)")
    cities = kw.execute(
        "MATCH (p:Person) RETURN p.city AS city, count(p) AS people ORDER BY people DESC, city"
    )
    for row in cities.to_pylist():
        print(f"  {row['city']:<8} {row['people']:>5}")

    title("The best-connected people")
    top = kw.execute(
        "MATCH (p:Person)<-[:KNOWS]-(fan:Person) "
        "RETURN p.name AS name, p.city AS city, count(fan) AS followers "
        "ORDER BY followers DESC, name LIMIT 5"
    )
    for row in top.to_pylist():
        print(f"  {row['name']:<12} {row['city']:<8} {row['followers']} followers")

    title("A write: a newcomer in Bergen befriends the most followed person")
    star = top.column("name")[0].as_py()
    # Values go in as parameters, never pasted into the text: a name with a quote stays a name.
    joined = kw.execute(
        "MATCH (star:Person {name: $star}) "
        "CREATE (:Person {id: $id, name: 'newcomer', city: 'Bergen', rating: 1.0})-[:KNOWS]->(star)",
        {"star": star, "id": PEOPLE + 1},
    )
    print(
        f"  nodes created: {joined.column('nodes_created')[0].as_py()}, "
        f"friendships created: {joined.column('edges_created')[0].as_py()}"
    )

    title("A streamed result, one batch at a time")
    reader = kw.execute_stream("MATCH (p:Person) WHERE p.rating > $cut RETURN p.id AS id, p.rating AS rating", {"cut": 0.9})
    print(f"  schema known before reading: {reader.schema.names}")
    rows = sum(batch.num_rows for batch in reader)
    print(f"  {rows} people with a rating above 0.9")

    title("The same data as a polars frame")
    try:
        frame = kw.execute_polars("MATCH (p:Person) RETURN p.city AS city, avg(p.rating) AS mean_rating ORDER BY city")
        print(frame)
    except ImportError as err:
        print(f"  (skipped: {err})")

    title("Graph analytics on the same data")
    ranked = kw.rank("Person", by="pagerank").sort_by([("score", "descending")])
    for row in ranked.slice(0, 3).to_pylist():
        print(f"  pagerank {row['score']:.5f}  {row['name']:<12} {row['city']}")
    communities = kw.cluster("Person", by="louvain")
    sizes = communities.group_by("community_id").aggregate([("node_uuid", "count")])
    print(f"  louvain: {sizes.num_rows} communities, the largest with "
          f"{max(sizes.column('node_uuid_count').to_pylist())} people")
    bridges = kw.analyze("Person", by="bridges", directed=False)
    print(f"  friendships that are bridges (removing one splits the network): {bridges.num_rows}")

    title("How a query is planned (EXPLAIN, its physical plan)")
    plan = kw.explain("MATCH (p:Person {city: 'Lima'}) RETURN p.name")
    # The text holds the syntax tree, the graph IR and both plans; the physical plan is last.
    physical = plan.split("PhysicalPlan\n------------\n", 1)[-1]
    for line in physical.strip().splitlines():
        print(f"  {line}")

    title("A typed error, caught")
    try:
        kw.execute("MATCH (p:Person RETURN p")
    except knotwright.ParseError as err:
        print(f"  {type(err).__name__} [{err.code}]: {err}")

    title("Reopening the project")
    kw.close()
    reopened = knotwright.KnotWright(str(project))
    count = reopened.execute("MATCH (p:Person) RETURN count(p) AS people").column("people")[0].as_py()
    bergen = reopened.execute("MATCH (p:Person {city: 'Bergen'}) RETURN count(p) AS n").column("n")[0].as_py()
    print(f"  {reopened!r}: {count} people, {bergen} of them in Bergen")
    reopened.close()


if __name__ == "__main__":
    # The project lives in a temporary folder of its own: nothing of the demo stays behind.
    with tempfile.TemporaryDirectory(prefix="knotwright-quickstart-") as folder:
        main(folder)
    print(f"\nremoved the demo's project folder {folder}")
