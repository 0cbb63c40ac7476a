"""Writes the sub-stream seed goldens: the canonical byte strings and the folded seeds.

Run once with a Python that has only the standard library:
    python scripts/goldens/cluster_substream_seed.py
"""
import json
import pathlib
import struct

MASK = (1 << 64) - 1
OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/data/algorithms/cluster/substream_seeds.json"


def field(kind, data):
    return bytes([kind]) + struct.pack(">Q", len(data)) + data


def encode(algorithm, purpose, seed, components):
    out = field(1, b"knotwright-embedding-substream-v1")
    out += field(1, algorithm.encode()) + field(1, purpose.encode())
    out += field(2, struct.pack(">Q", seed))
    for kind, value in components:
        if kind == "text":
            out += field(1, value.encode())
        elif kind == "u64":
            out += field(2, struct.pack(">Q", value))
        elif kind == "uuid":
            out += field(3, bytes.fromhex(value))
        else:
            out += field(4, bytes.fromhex(value))
    return out


def fold(data):
    h = 0x6A09E667F3BCC909
    padded = data + b"\0" * (-len(data) % 8)
    for at in range(0, len(padded), 8):
        h ^= struct.unpack(">Q", padded[at:at + 8])[0]
        z = ((h ^ (h >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z ^= z >> 27
        z = (z * 0x94D049BB133111EB) & MASK
        h = ((z ^ (z >> 31)) + 0x9E3779B97F4A7C15) & MASK
    return h


CASES = [
    ("node2vec", "walk", 42, [("u64", 0), ("uuid", "10000000000000000000000000000001")]),
    ("node2vec", "negative", 42, [("u64", 3)]),
    ("node2vec", "node2vec-init-input", 0, []),
    ("hashgnn", "minhash-select", 7, [("u64", 1), ("u64", 2)]),
    ("hashgnn", "initial-code", 7, [("text", "Person")]),
    ("graphsage", "graphsage-xavier", 18446744073709551615, [("u64", 0), ("text", "w")]),
    ("graphsage", "positive-walk", 1, [("uuid", "ffeeddccbbaa99887766554433221100")]),
    ("graphsage", "graphsage-negative", 1, [("u64", 9)]),
    ("graphsage", "neighbor-priority", 1, [("bytes", "")]),
    ("graphsage", "neighbor-index", 1, [("bytes", "00ff10")]),
    ("fastrp", "feature-projection", 5, [("text", "5")]),
    ("fastrp", "node-projection", 5, [("u64", 5)]),
    ("", "", 0, []),
    ("fastr", "pnode-projection", 5, [("u64", 5)]),
    ("node2vec", "negative", 42, [("u64", 3), ("u64", 4)]),
    ("node2vec", "negative", 42, [("u64", 4), ("u64", 3)]),
    ("héllo", "wälk", 2, [("text", "ü")]),
]

cases = []
for algorithm, purpose, seed, components in CASES:
    data = encode(algorithm, purpose, seed, components)
    cases.append({
        "algorithm": algorithm,
        "purpose": purpose,
        "seed": str(seed),
        "components": [{"kind": k, "value": str(v)} for k, v in components],
        "bytes": data.hex(),
        "result": str(fold(data)),
    })
OUT.parent.mkdir(parents=True, exist_ok=True)
OUT.write_text(json.dumps({"cases": cases}, indent=1, ensure_ascii=False) + "\n")
