"""Pure-Python references of the keyed substreams and the node embeddings.

Run once with any Python 3: writes the known answers under tests/data/algorithms/embeddings/.
Nothing here imports the engine; the C++ tests read the stored files.
"""
import json
import math
import os
import struct

MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15
LABEL = b"knotwright-embedding-substream-v1"


def finalise(x):
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
    return x ^ (x >> 31)


def field(tag, payload):
    return bytes([tag]) + struct.pack(">Q", len(payload)) + payload


def component(c):
    kind, value = c
    if kind == "text":
        return field(1, value.encode())
    if kind == "u64":
        return field(2, struct.pack(">Q", value))
    if kind == "id":
        assert len(value) == 16
        return field(3, bytes(value))
    return field(4, bytes(value))


def derive(algorithm, purpose, seed, components):
    msg = field(1, LABEL) + field(1, algorithm.encode()) + field(1, purpose.encode())
    msg += field(2, struct.pack(">Q", seed))
    for c in components:
        msg += component(c)
    if len(msg) % 8:
        msg += b"\0" * (8 - len(msg) % 8)
    h = 0x6A09E667F3BCC909
    for i in range(0, len(msg), 8):
        (chunk,) = struct.unpack(">Q", msg[i:i + 8])
        h = (finalise(h ^ chunk) + GAMMA) & MASK
    return h


class Stream:
    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state + GAMMA) & MASK
        return finalise(self.state)

    def bounded(self, c):
        t = (1 << 64) % c
        while True:
            v = self.next()
            if v >= t:
                return v % c


def unit_f64(x):
    return struct.unpack("<d", struct.pack("<Q", (x >> 12) | 0x3FF0000000000000))[0] - 1.0


def first(seed):
    return Stream(seed).next()


def uuid_of(i):
    return [0] * 15 + [i]


def write(name, data):
    root = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "algorithms",
                        "embeddings")
    with open(os.path.join(root, name), "w") as f:
        json.dump(data, f, indent=1, sort_keys=True)
        f.write("\n")


def substream_answers():
    cases = [
        ("hashgnn", "initial-code", 0, []),
        ("node2vec", "walk", 7, [("u64", 3), ("id", uuid_of(1))]),
        ("fastrp", "node-projection", 42, [("text", "")]),
        ("fastrp", "node-projection", 42, []),
        ("graphsage", "neighbor-index", 2**64 - 1, [("bytes", [0, 0, 0, 0, 0, 0, 0, 5])]),
        ("graphsage", "neighbor-index", 2**64 - 1, [("u64", 5)]),
        ("hashgnn", "minhash-select", 9, [("u64", 1), ("u64", 2), ("text", "EDGE"),
                                          ("id", uuid_of(3)), ("id", uuid_of(4)),
                                          ("text", "string:2:ab"), ("u64", 17)]),
        # 42 + 9 + 4 + 9 + 2 + 9 = 75 bytes before the components: a 5-byte text lands on 88
        ("ab", "c", 1, [("text", "abcd")]),
        ("ab", "c", 1, [("text", "abcde")]),
    ]
    out = []
    for algorithm, purpose, seed, comps in cases:
        derived = derive(algorithm, purpose, seed, comps)
        s = Stream(derived)
        draws = [s.next() for _ in range(3)]
        out.append({
            "algorithm": algorithm, "purpose": purpose, "seed": str(seed),
            "components": [[k, v] for k, v in comps],
            "derived": str(derived), "draws": [str(d) for d in draws],
            "unit": [unit_f64(d) for d in draws],
            "bounded3": Stream(derived).bounded(3),
            "bounded7": Stream(derived).bounded(7),
        })
    write("substream.json", out)


# ---------------------------------------------------------------- HashGNN

def hashgnn(graph, dims, iterations, density, seed, node_types=None, rel_types=None):
    nodes = graph["nodes"]  # list of uuid byte lists, projection order
    adj = graph["adjacency"]  # per node: list of [edge uuid, target position]
    het = node_types is not None
    k = max(1, math.ceil(density * dims))
    order = sorted(range(len(nodes)), key=lambda p: (bytes(nodes[p]), p))

    def ntype(p):
        return [("text", node_types[p])] if het else []

    init = {}
    for p in order:
        hs = sorted((first(derive("hashgnn", "initial-code", seed,
                                   [("id", nodes[p])] + ntype(p) + [("u64", i)])), i)
                    for i in range(dims))
        init[p] = {i for _, i in hs[:k]}
    cur = dict(init)
    for t in range(iterations):
        nxt = {}
        for p in order:
            if not adj[p]:
                nxt[p] = set(init[p])
                continue
            code = set()
            for j in range(k):
                best = None
                for b in sorted(cur[p]):
                    comps = [("u64", t), ("u64", j), ("text", "SELF"), ("id", nodes[p]),
                             ("id", [0] * 16)] + ntype(p) + [("u64", b)]
                    cand = (first(derive("hashgnn", "minhash-select", seed, comps)), 1,
                            bytes(nodes[p]), bytes(16), b)
                    if best is None or cand < best:
                        best = cand
                for edge, target in adj[p]:
                    extra = (ntype(target) + [("text", rel_types[tuple(edge)])]) if het else []
                    for b in sorted(cur[target]):
                        comps = [("u64", t), ("u64", j), ("text", "EDGE"), ("id", nodes[target]),
                                 ("id", edge)] + extra + [("u64", b)]
                        cand = (first(derive("hashgnn", "minhash-select", seed, comps)), 0,
                                bytes(nodes[target]), bytes(edge), b)
                        if best is None or cand < best:
                            best = cand
                if best is not None:
                    code.add(best[4])
            nxt[p] = code
        cur = nxt
    return [{"uuid": nodes[p], "vector": [1.0 if b in cur[p] else 0.0 for b in range(dims)]}
            for p in order]


def small_graphs():
    # A directed graph with a cycle, a self-loop, parallel edges and an isolated node;
    # node positions deliberately not in UUID order.
    g1_nodes = [uuid_of(5), uuid_of(2), uuid_of(9), uuid_of(1), uuid_of(7)]
    e = lambda i: [0xEE] + [0] * 14 + [i]
    g1_adj = [
        [[e(1), 1], [e(2), 2]],
        [[e(3), 2], [e(4), 1]],
        [[e(5), 0], [e(6), 0]],
        [[e(7), 0]],
        [],
    ]
    return {"directed_mixed": {"nodes": g1_nodes, "adjacency": g1_adj}}


def hashgnn_answers():
    graphs = small_graphs()
    cases = []
    for name, graph in graphs.items():
        for dims, iterations, density, seed in [(8, 1, 0.25, 0), (70, 3, 0.1, 5), (3, 2, 1.0, 11)]:
            cases.append({"graph": name, "dimensions": dims, "iterations": iterations,
                          "density": density, "seed": seed,
                          "rows": hashgnn(graph, dims, iterations, density, seed)})
        node_types = ["string:1:a", "integer:1", "string:1:a", "integer:-2", "string:0:"]
        rel_types = {}
        for adj in graph["adjacency"]:
            for edge, _ in adj:
                rel_types[tuple(edge)] = "string:1:" + ("x" if edge[-1] % 2 else "y")
        cases.append({"graph": name, "dimensions": 16, "iterations": 2, "density": 0.25,
                      "seed": 3, "node_types": node_types,
                      "rel_types": [[list(k), v] for k, v in sorted(rel_types.items())],
                      "rows": hashgnn(graph, 16, 2, 0.25, 3, node_types, rel_types)})
    write("hashgnn.json", {"graphs": graphs, "cases": cases})


# ---------------------------------------------------------------- fast random projection

def sparse_sign(x, s):
    tail = 1.0 / (s + s)
    if x < tail:
        return math.sqrt(s)
    if x >= 1.0 - tail:
        return -math.sqrt(s)
    return 0.0


def normalise(row):
    total = -0.0
    for v in row:
        total += v * v
    if total == 0.0:
        return list(row)
    norm = math.sqrt(total)
    return [v / norm for v in row]


def fastrp(graph, dims, weights, seed, features=None, names=(), feature_weight=0.0):
    nodes = graph["nodes"]
    adj = graph["adjacency"]
    undirected = not graph.get("directed", True)
    wt = graph.get("weights")
    records = []
    loops = set()
    for p, entries in enumerate(adj):
        for idx, (edge, target) in enumerate(entries):
            if undirected and target == p:
                if tuple(edge) in loops:
                    continue
                loops.add(tuple(edge))
            w = wt[p][idx] if wt else 1.0
            records.append((bytes(nodes[p]), bytes(edge), bytes(nodes[target]), w))
    records.sort(key=lambda r: (r[0], r[1], r[2]))
    order = sorted(range(len(nodes)), key=lambda p: bytes(nodes[p]))
    uuids = [bytes(nodes[p]) for p in order]
    index = {u: i for i, u in enumerate(uuids)}
    n = len(nodes)
    outs = [[] for _ in range(n)]
    placed = set()
    for src, edge, dst, w in records:
        if undirected and src == dst:
            if edge in placed:
                continue
            placed.add(edge)
        outs[index[src]].append((index[dst], w))
    strength = []
    for i in range(n):
        s = -0.0
        for _, w in outs[i]:
            s += w
        strength.append(s)
    scale = max(math.sqrt(n), 1.0)
    x = []
    for i in range(n):
        row = [sparse_sign(unit_f64(first(derive("fastrp", "node-projection", seed,
                                                   [("id", list(uuids[i])), ("u64", c)]))),
                           scale) * 1.0 for c in range(dims)]
        x.append(normalise(row))
    if names:
        m = len(names)
        fs = max(math.sqrt(m), 1.0)
        proj = [[sparse_sign(unit_f64(first(derive("fastrp", "feature-projection", seed,
                                                    [("text", names[r]), ("u64", r), ("u64", c)]))),
                             fs) for c in range(dims)] for r in range(m)]
        for i in range(n):
            vals = features[order[i]]
            term = [0.0] * dims
            for r in range(m):
                for c in range(dims):
                    term[c] += proj[r][c] * vals[r]
            term = normalise(term)
            for c in range(dims):
                x[i][c] += feature_weight * term[c]
    acc = [[0.0] * dims for _ in range(n)]

    def accumulate(mat, w):
        for i in range(n):
            cp = normalise(mat[i])
            for k in range(dims):
                acc[i][k] += w * cp[k]

    accumulate(x, weights[0])
    for w in weights[1:]:
        y = [[0.0] * dims for _ in range(n)]
        for j in range(n):
            if strength[j] == 0.0 or not outs[j]:
                continue
            for t, om in outs[j]:
                share = om / strength[j]
                for k in range(dims):
                    y[j][k] += share * x[t][k]
        x = y
        accumulate(x, w)
    out = []
    for i in range(n):
        vec = [struct.unpack("<f", struct.pack("<f", v))[0] for v in acc[i]]
        out.append({"uuid": list(uuids[i]), "vector": vec})
    return out


def fastrp_answers():
    graphs = small_graphs()
    g = graphs["directed_mixed"]
    weighted = dict(g)
    weighted["weights"] = [[0.5, 2.0], [1.0, 0.25], [3.0, 3.0], [1.0], []]
    loops = {"nodes": [uuid_of(3), uuid_of(1), uuid_of(2)], "directed": False,
             "adjacency": [[[[0xAA] + [0] * 15, 0], [[0xAA] + [0] * 15, 0], [[0xAB] + [0] * 15, 1]],
                           [[[0xAB] + [0] * 15, 0], [[0xAC] + [0] * 15, 2]],
                           [[[0xAC] + [0] * 15, 1]]]}
    graphs = {"directed_mixed": g, "weighted": weighted, "undirected_loops": loops}
    features = [[1.0, -2.0], [0.5, 0.0], [3.0, 1.0], [0.0, 0.0], [-1.0, 4.0]]
    cases = []
    for name in graphs:
        for dims, weights, seed in [(8, [0.0, 1.0, 1.0], 0), (16, [1.0, 0.5], 7), (5, [2.0], 3),
                                    (12, [0.3, -1.0, 0.0, 2.5], 1)]:
            cases.append({"graph": name, "dimensions": dims, "weights": weights, "seed": seed,
                          "rows": fastrp(graphs[name], dims, weights, seed)})
    cases.append({"graph": "directed_mixed", "dimensions": 10, "weights": [1.0, 1.0], "seed": 5,
                  "features": features, "names": ["alpha", "beta"], "feature_weight": 0.75,
                  "rows": fastrp(g, 10, [1.0, 1.0], 5, features, ["alpha", "beta"], 0.75)})
    write("fastrp.json", {"graphs": graphs, "cases": cases})


# ---------------------------------------------------------------- node2vec

# Single precision through the machine's own libm, so the vectors are those of the C++ build on
# the same libm; the walks need no libm at all.
import ctypes
import platform

_LIBM = ctypes.CDLL("libm.so.6")
_LIBM.expf.restype = ctypes.c_float
_LIBM.expf.argtypes = [ctypes.c_float]
_LIBM.pow.restype = ctypes.c_double
_LIBM.pow.argtypes = [ctypes.c_double, ctypes.c_double]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def n2v_unit(purpose, seed, comps):
    return unit_f64(first(derive("node2vec", purpose, seed, comps)))


def node2vec_walks(graph, opts):
    nodes = graph["nodes"]
    adj = graph["adjacency"]
    wt = graph.get("weights")
    order = sorted(range(len(nodes)), key=lambda p: (bytes(nodes[p]), p))
    walks = []
    counts = {}
    for s in order:
        for w in range(opts["walks_per_node"]):
            walk = [s]
            for t in range(opts["walk_length"]):
                c = walk[-1]
                r = walk[-2] if len(walk) >= 2 else None
                cands = sorted(range(len(adj[c])),
                               key=lambda i: (bytes(nodes[adj[c][i][1]]), bytes(adj[c][i][0])))
                if not cands:
                    break
                masses = []
                for i in cands:
                    x = adj[c][i][1]
                    om = wt[c][i] if wt else 1.0
                    if r is None:
                        f = 1.0
                    elif x == r:
                        f = 1.0 / opts["p"]
                    elif any(e[1] == r for e in adj[x]):
                        f = 1.0
                    else:
                        f = 1.0 / opts["q"]
                    masses.append(om * f)
                total = 0.0
                for m in masses:
                    total += m
                if total == 0.0:
                    break
                target = total * n2v_unit("walk", opts["seed"],
                                          [("id", nodes[s]), ("u64", w), ("u64", t)])
                chosen = cands[-1]
                run = 0.0
                for i, m in zip(cands, masses):
                    run += m
                    if run > target:
                        chosen = i
                        break
                walk.append(adj[c][chosen][1])
            for x in walk:
                counts[x] = counts.get(x, 0) + 1
            walks.append(walk)
    return order, walks, counts


def sgns(h, c, g, label, rate):
    dot = f32(0.0)
    for i in range(len(h)):
        dot = f32(dot + f32(h[i] * c[i]))
    y = -15.0 if dot < -15.0 else dot
    if y > 15.0:
        sigma = struct.unpack("<f", struct.pack("<I", 0x3F7FFFFA))[0]
    else:
        sigma = f32(1.0 / f32(_LIBM.expf(-y) + 1.0))
    coef = f32(rate * f32(label - sigma))
    for i in range(len(h)):
        g[i] = f32(g[i] + f32(coef * c[i]))
        c[i] = f32(c[i] + f32(coef * h[i]))


def node2vec(graph, opts):
    nodes = graph["nodes"]
    order, walks, counts = node2vec_walks(graph, opts)
    d = opts["dimensions"]
    seed = opts["seed"]
    index = {p: i for i, p in enumerate(order)}
    scale = 0.5 / d
    inp = [[f32((2.0 * n2v_unit("node2vec-init-input", seed, [("id", nodes[p]), ("u64", c)]) - 1.0)
                * scale) for c in range(d)] for p in order]
    ctx = [[0.0] * d for _ in order]
    powers = [_LIBM.pow(float(counts.get(p, 0)), 0.75) for p in order]
    rate = f32(opts["learning_rate"])
    win = opts["window_size"]
    for e in range(opts["epochs"]):
        for i, walk in enumerate(walks):
            j = i % opts["walks_per_node"]
            u = nodes[walk[0]]
            m = len(walk)
            for l in range(m):
                for k in range(max(0, l - win), min(m, l + win + 1)):
                    if k == l:
                        continue
                    centre = index[walk[l]]
                    cx = index[walk[k]]
                    h = list(inp[centre])
                    g = [0.0] * d
                    sgns(h, ctx[cx], g, 1.0, rate)
                    total = -0.0
                    for v in range(len(order)):
                        total += 0.0 if v == cx else powers[v]
                    n = 0
                    while n < opts["negative_samples"] and total != 0.0:
                        target = total * n2v_unit("negative", seed, [("u64", e), ("id", u),
                                                  ("u64", j), ("u64", l), ("u64", k), ("u64", n)])
                        run = 0.0
                        neg = None
                        for v in range(len(order)):
                            run += 0.0 if v == cx else powers[v]
                            if run > target:
                                neg = v
                                break
                        if neg is None:
                            break
                        n += 1
                        sgns(h, ctx[neg], g, 0.0, rate)
                    inp[centre] = [f32(inp[centre][c] + g[c]) for c in range(d)]
    return ([{"uuid": nodes[p], "vector": inp[index[p]]} for p in order],
            [[list(nodes[x]) for x in walk] for walk in walks])


def node2vec_answers():
    graphs = small_graphs()
    g = graphs["directed_mixed"]
    weighted = dict(g)
    weighted["weights"] = [[0.5, 2.0], [1.0, 0.0], [3.0, 3.0], [1.0], []]
    undirected = {"nodes": [uuid_of(4), uuid_of(1), uuid_of(3), uuid_of(2)],
                  "adjacency": [[[[0xB1] + [0] * 15, 1], [[0xB2] + [0] * 15, 2]],
                                [[[0xB1] + [0] * 15, 0], [[0xB3] + [0] * 15, 3],
                                 [[0xB4] + [0] * 15, 3]],
                                [[[0xB2] + [0] * 15, 0]],
                                [[[0xB3] + [0] * 15, 1], [[0xB4] + [0] * 15, 1]]]}
    graphs = {"directed_mixed": g, "weighted": weighted, "undirected": undirected}
    cases = []
    for name in graphs:
        for opts in [
            {"dimensions": 8, "walk_length": 5, "walks_per_node": 2, "p": 1.0, "q": 1.0,
             "window_size": 2, "negative_samples": 3, "epochs": 1, "learning_rate": 0.025,
             "seed": 0},
            {"dimensions": 5, "walk_length": 7, "walks_per_node": 3, "p": 2.0, "q": 0.5,
             "window_size": 10, "negative_samples": 7, "epochs": 2, "learning_rate": 0.5,
             "seed": 42},
        ]:
            rows, walks = node2vec(graphs[name], opts)
            cases.append({"graph": name, "options": opts, "rows": rows, "walks": walks})
    write("node2vec.json", {"graphs": graphs, "cases": cases,
                            "libm": platform.libc_ver()[0] + " " + platform.libc_ver()[1]})


# ---------------------------------------------------------------- GraphSAGE

_LIBM.exp.restype = ctypes.c_double
_LIBM.exp.argtypes = [ctypes.c_double]


class NonFinite(Exception):
    pass


def key_segment(tag, payload):
    return bytes([tag]) + struct.pack(">Q", len(payload)) + bytes(payload)


def sage_prepare(nodes, edges):
    order = sorted(range(len(nodes)), key=lambda i: bytes(nodes[i][1]))
    graph_nodes = [nodes[i] for i in order]
    index = {bytes(u): k for k, (_, u) in enumerate(graph_nodes)}
    lists = [[] for _ in graph_nodes]
    for e, src, dst in sorted(edges, key=lambda r: bytes(r[0])):
        a, b = index[bytes(src)], index[bytes(dst)]
        if a == b:
            continue
        lists[a].append((bytes(dst), bytes(e), b))
        lists[b].append((bytes(src), bytes(e), a))
    for lst in lists:
        lst.sort(key=lambda r: (r[0], r[1]))
    return graph_nodes, lists


def sage_tree(nodes, lists, root, opts, epoch, pair, root_key):
    tree = []

    def expand(v, key, level):
        t = len(tree)
        tree.append({"children": [], "key": key, "node": v})
        if level == opts["layers"]:
            return t
        s = opts["sample_sizes"][level]
        lst = lists[v]
        d = len(lst)
        u = list(nodes[v][1])
        sampled = []
        base = [("u64", epoch), ("u64", pair), ("bytes", list(key)), ("u64", level), ("id", u)]
        if 0 < d < s:
            for a in range(s):
                st = Stream(derive("graphsage", "neighbor-index", opts["seed"], base + [("u64", a)]))
                sampled.append(lst[st.bounded(d)][2])
        elif d >= s:
            ranked = []
            for nu, eu, nb in lst:
                pr = first(derive("graphsage", "neighbor-priority", opts["seed"],
                                  base + [("id", list(nu)), ("id", list(eu))]))
                ranked.append((pr, nu, eu, nb))
            ranked.sort(key=lambda r: (r[0], r[1], r[2]))
            sampled = [r[3] for r in ranked[:s]]
        for c, w in enumerate(sampled):
            ck = key + key_segment(3, nodes[v][1]) + key_segment(2, struct.pack(">Q", c))
            tree[t]["children"].append(expand(w, ck, level + 1))
        tree[t]["children"].sort(key=lambda i: tree[i]["key"])
        return t

    expand(root, root_key, 0)
    return tree


def sage_normalise(v):
    q = 0.0
    for x in v:
        q += x * x
        if not math.isfinite(q):
            raise NonFinite()
    if q != 0.0:
        r = math.sqrt(q)
        v = [x / r for x in v]
    return v


def sage_forward(tree, x, d, nodes, weights):
    if d == 0:
        return list(nodes[tree[x]["node"]][0])
    rows, cols, vals = weights[d - 1]
    s = sage_forward(tree, x, d - 1, nodes, weights)
    a = [0.0] * len(s)
    ch = tree[x]["children"]
    for c in ch:
        h = sage_forward(tree, c, d - 1, nodes, weights)
        for i in range(min(len(a), len(h))):
            a[i] += h[i]
    if ch and s:
        a = [v / len(ch) for v in a]
    z = s + a
    assert len(z) == cols
    y = []
    for r in range(rows):
        acc = 0.0
        for i in range(cols):
            acc += vals[r * cols + i] * z[i]
            if not math.isfinite(acc):
                raise NonFinite()
        y.append(max(acc, 0.0) if acc != 0.0 else acc)
    return sage_normalise(y)


def sage_backward(tree, x, d, g, nodes, weights, grads):
    if d == 0:
        return
    rows, cols, vals = weights[d - 1]
    s = sage_forward(tree, x, d - 1, nodes, weights)
    a = [0.0] * len(s)
    ch = tree[x]["children"]
    for c in ch:
        h = sage_forward(tree, c, d - 1, nodes, weights)
        for i in range(min(len(a), len(h))):
            a[i] += h[i]
    if ch and s:
        a = [v / len(ch) for v in a]
    z = s + a
    pre = []
    for r in range(rows):
        acc = -0.0
        for c in range(cols):
            acc += vals[r * cols + c] * z[c]
        pre.append(acc)
    rel = [p if p > 0.0 else 0.0 for p in pre]
    y = sage_normalise(rel)
    big_r = 0.0
    for v in rel:
        big_r += v * v
    delta = [0.0] * rows
    if big_r > 0.0:
        dot = -0.0
        for i in range(min(len(y), len(g))):
            dot += y[i] * g[i]
        for r in range(rows):
            if pre[r] > 0.0:
                delta[r] = (g[r] - y[r] * dot) / math.sqrt(big_r)
    gz = [0.0] * cols
    grad = grads[d - 1]
    for r in range(rows):
        for c in range(cols):
            grad[r * cols + c] += z[c] * delta[r]
            gz[c] += vals[r * cols + c] * delta[r]
    half = cols // 2
    sage_backward(tree, x, d - 1, gz[:half], nodes, weights, grads)
    if ch:
        inv = 1.0 / len(ch)
        gm = [v * inv for v in gz[half:]]
        for c in ch:
            sage_backward(tree, c, d - 1, gm, nodes, weights, grads)


def graphsage(nodes_in, edges, opts):
    nodes, lists = sage_prepare(nodes_in, edges)
    n = len(nodes)
    L = opts["layers"]
    F = len(nodes[0][0])
    widths = [opts["hidden_dimensions"]] * (L - 1) + [opts["dimensions"]]
    weights = []
    for k in range(L):
        inp = F if k == 0 else widths[k - 1]
        rows, cols = widths[k], 2 * inp
        limit = math.sqrt(6.0 / float(rows + cols))
        vals = []
        for r in range(rows):
            for c in range(cols):
                u = unit_f64(first(derive("graphsage", "graphsage-xavier", opts["seed"],
                                          [("u64", k), ("u64", r), ("u64", c)])))
                vals.append((2.0 * u - 1.0) * limit)
        weights.append((rows, cols, vals))
    m1 = [[0.0] * len(w[2]) for w in weights]
    m2 = [[0.0] * len(w[2]) for w in weights]

    def step(v, w, s, cur):
        st = Stream(derive("graphsage", "positive-walk", opts["seed"],
                           [("id", list(nodes[v][1])), ("u64", w), ("u64", s)]))
        return lists[cur][st.bounded(len(lists[cur]))][2]

    dist = [(v, _LIBM.pow(float(len(lists[v])), 0.75)) for v in range(n) if lists[v]]
    total = -0.0
    for _, wt in dist:
        total += wt
    dist = [(v, wt / total) for v, wt in dist]
    p1 = p2 = 1.0
    center_key = key_segment(1, b"center")
    positive_key = key_segment(1, b"positive")
    for e in range(opts["epochs"]):
        p = 0
        for v in range(n):
            for w in range(50):
                cur = v
                for s in range(5):
                    if not lists[cur]:
                        break
                    x = step(v, w, s, cur)
                    cur = x
                    ctree = sage_tree(nodes, lists, v, opts, e, p, center_key)
                    zc = sage_forward(ctree, 0, L, nodes, weights)
                    gc = [0.0] * opts["dimensions"]
                    grads = [[0.0] * len(wt[2]) for wt in weights]

                    def score(partner, key, positive):
                        tree = sage_tree(nodes, lists, partner, opts, e, p, key)
                        zx = sage_forward(tree, 0, L, nodes, weights)
                        t = 0.0
                        for i in range(len(zc)):
                            t += zc[i] * zx[i]
                        if t >= 0:
                            sigma = 1.0 / (_LIBM.exp(-t) + 1.0)
                        else:
                            et = _LIBM.exp(t)
                            sigma = et / (et + 1.0)
                        coef = sigma - 1.0 if positive else sigma
                        for i in range(len(zc)):
                            gc[i] += zx[i] * coef
                        sage_backward(tree, 0, L, [z * coef for z in zc], nodes, weights, grads)

                    score(x, positive_key, True)
                    for j in range(opts["negative_samples"]):
                        u = unit_f64(first(derive("graphsage", "graphsage-negative", opts["seed"],
                                                  [("u64", e), ("u64", p), ("u64", j)])))
                        neg = dist[-1][0]
                        run = 0.0
                        for node, wt in dist:
                            run += wt
                            if run > u:
                                neg = node
                                break
                        score(neg, key_segment(1, b"negative") + key_segment(2, struct.pack(">Q", j)),
                              False)
                    sage_backward(ctree, 0, L, gc, nodes, weights, grads)
                    p1 *= 0.9
                    p2 *= 0.999
                    c1 = 1.0 - p1
                    c2 = 1.0 - p2
                    for k in range(L):
                        vals = weights[k][2]
                        for i in range(len(vals)):
                            gr = grads[k][i]
                            m1[k][i] = gr * 0.09999999999999998 + m1[k][i] * 0.9
                            m2[k][i] = m2[k][i] * 0.999 + (gr * 0.0010000000000000009) * gr
                            vals[i] = vals[i] - (m1[k][i] / c1) * opts["learning_rate"] / (
                                math.sqrt(m2[k][i] / c2) + 1e-8)
                    p += 1
    h = [list(nd[0]) for nd in nodes]
    for rows, cols, vals in weights:
        nxt = []
        for x in range(n):
            N = len(h[x])
            a = [0.0] * N
            for _, _, nb in lists[x]:
                for i in range(N):
                    a[i] += h[nb][i]
            if lists[x]:
                a = [v / len(lists[x]) for v in a]
            z = h[x] + a
            y = [0.0] * rows
            for r in range(rows):
                for i in range(min(len(z), cols)):
                    y[r] += vals[r * cols + i] * z[i]
                if not y[r] > 0.0:
                    y[r] = 0.0
            nxt.append(sage_normalise(y))
        h = nxt
    return [{"uuid": list(nodes[x][1]), "vector": [f32(v) for v in h[x]]} for x in range(n)]


def graphsage_answers():
    nodes = [([1.0, 0.0], uuid_of(3)), ([0.0, 1.0], uuid_of(1)), ([0.5, 0.5], uuid_of(2)),
             ([-1.0, 2.0], uuid_of(4)), ([2.0, -0.5], uuid_of(5))]
    e = lambda i: [0xEE] + [0] * 14 + [i]
    edges = [(e(9), uuid_of(2), uuid_of(3)), (e(7), uuid_of(1), uuid_of(2)),
             (e(8), uuid_of(2), uuid_of(1)), (e(6), uuid_of(4), uuid_of(4)),
             (e(5), uuid_of(5), uuid_of(3))]
    cases = []
    for opts in [
        {"layers": 2, "sample_sizes": [2, 2], "dimensions": 3, "hidden_dimensions": 2,
         "epochs": 1, "negative_samples": 2, "learning_rate": 0.01, "seed": 0},
        {"layers": 1, "sample_sizes": [3], "dimensions": 4, "hidden_dimensions": 4,
         "epochs": 2, "negative_samples": 1, "learning_rate": 0.05, "seed": 9},
        {"layers": 2, "sample_sizes": [3, 2], "dimensions": 8, "hidden_dimensions": 6,
         "epochs": 1, "negative_samples": 3, "learning_rate": 0.001, "seed": 4},
    ]:
        cases.append({"options": opts, "rows": graphsage(nodes, edges, opts)})
    write("graphsage.json", {"nodes": [[f, u] for f, u in nodes],
                             "edges": [list(r) for r in edges], "cases": cases,
                             "libm": platform.libc_ver()[0] + " " + platform.libc_ver()[1]})


if __name__ == "__main__":
    substream_answers()
    hashgnn_answers()
    fastrp_answers()
    node2vec_answers()
    graphsage_answers()
