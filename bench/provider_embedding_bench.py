"""Provider embedding publication beside httpx posting the same request bodies, in one run:
100,000 ``Doc`` nodes in 13 labels of at most 8,192 (the call budget caps one publication at
128 batches of 64), each node's ``text`` a seeded 6-14-word window of CPython's
``pydoc_data.topics``. Its vectors are ``Xenova/all-MiniLM-L6-v2`` embeddings made once through
onnxruntime (by name from the Hugging Face hub, the ``HF_HUB_*`` variables passed on) and kept in
build-bench/data; without the hub or those packages, seeded random unit vectors, said so.

    python bench/provider_embedding_bench.py [--documents 100000] [--scale 1.0] [--dir /tmp]
                                              [--random]

A local HTTPS server (its own process, a throwaway certificate) answers each embedding request
after 2 ms with the stored vectors of the texts it was sent. Ours, in a process of its own:
``configure_openrouter`` and one ``publish_provider_embeddings`` per label, end to end (plans,
requests, checks, published generations). The peer, in another: the very bodies the engine
sent, in order, posted by one ``httpx.Client`` over one connection, each answer read with
``json.loads``. Goal: at most 1.1x; the peak memory of both sides is printed beside it.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

from bench_support import measured, uuid7  # noqa: E402
from vector_search_bench import CACHE, DIMENSION, minilm, windows  # noqa: E402

HUB_MODEL = "Xenova/all-MiniLM-L6-v2"
# The model the session names; the local server stands in for the service.
MODEL = "sentence-transformers/all-MiniLM-L6-v2"
SEED = 20_261_230
LABEL_SIZE = 8192
DELAY = 0.002
PREFERENCES = {"allow_fallbacks": False, "data_collection": "deny"}


def documents(count: int, random_only: bool) -> tuple[list[str], str, str]:
    """The texts, the .npy file of their vectors in the cache, and how the vectors were made."""
    import numpy as np

    texts = windows(count, SEED)
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"provider_embedding_minilm_{count}.npy"
    # The windows of a smaller run are the first of a larger one, and so are their vectors.
    cached = sorted((int(p.stem.rsplit("_", 1)[1]), p)
                    for p in CACHE.glob("provider_embedding_minilm_*.npy"))
    larger = next((p for n, p in cached if n >= count), None)
    if larger is not None and not random_only:
        if larger != path:
            np.save(path, np.load(larger, mmap_mode="r")[:count])
        return texts, str(path), f"{HUB_MODEL} embeddings of pydoc topic windows"
    made = None if random_only else minilm(texts)
    if made is not None:
        np.save(path, made)
        return texts, str(path), f"{HUB_MODEL} embeddings of pydoc topic windows"
    path = CACHE / f"provider_embedding_random_{count}.npy"
    rng = np.random.default_rng(SEED)
    made = rng.standard_normal((count, DIMENSION), dtype=np.float32)
    made /= np.linalg.norm(made, axis=1, keepdims=True)
    np.save(path, made)
    why = "asked for" if random_only else "the MiniLM model could not be had"
    return texts, str(path), f"seeded random unit vectors ({why})"


def document_text(text: str) -> str:
    """A node's input as the engine sends it: its one property as canonical property JSON."""
    return json.dumps({"text": text}, ensure_ascii=False, separators=(",", ":"))


def certificate(folder: str) -> tuple[str, str]:
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


def serve(folder: str, texts_path: str, matrix_path: str, cert: str, key: str) -> None:
    """Answers embedding requests from the stored vectors and keeps every body it was sent;
    POST /dump writes them to bodies.json. Prints its port, then serves until killed."""
    import ssl
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    import numpy as np

    texts = json.loads(Path(texts_path).read_text())
    matrix = np.load(matrix_path)
    # Each vector's JSON is written once, so answering costs both sides the same little.
    encoded = {document_text(t): json.dumps(matrix[i].tolist(), separators=(",", ":"))
               for i, t in enumerate(texts)}
    bodies: list[str] = []

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("content-length", 0)))
            if self.path == "/dump":
                Path(folder, "bodies.json").write_text(json.dumps(bodies))
                self.reply(b"{}")
                return
            request = json.loads(body)
            bodies.append(body.decode())
            time.sleep(DELAY)
            data = ",".join(f'{{"index":{i},"embedding":{encoded[t]}}}'
                            for i, t in enumerate(request["input"]))
            self.reply(f'{{"model":{json.dumps(request["model"])},"data":[{data}]}}'.encode())

        def reply(self, payload: bytes):
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def labels_of(count: int) -> list[tuple[str, int, int]]:
    """(label, first, end) runs of at most LABEL_SIZE documents."""
    return [(f"Doc{i // LABEL_SIZE}", i, min(count, i + LABEL_SIZE))
            for i in range(0, count, LABEL_SIZE)]


def child_ours(folder: str, texts_path: str, origin: str) -> None:
    import pyarrow as pa

    import knotwright

    texts = json.loads(Path(texts_path).read_text())
    os.makedirs(os.path.join(folder, "project"), exist_ok=True)
    kw = knotwright.KnotWright(os.path.join(folder, "project"))
    labels = labels_of(len(texts))
    for label, first, end in labels:
        kw.add_nodes(label, pa.table({"text": texts[first:end]}), operation_uuid=str(uuid7()))
    kw.configure_openrouter("sk-bench-credential", origin=origin, model=MODEL,
                            capabilities=["document_embeddings"])
    start = time.perf_counter()
    each = []
    for label, _, _ in labels:
        began = time.perf_counter()
        receipt = kw.publish_provider_embeddings(f"docs_{label}", label, ["text"],
                                                 dimensions=DIMENSION)
        assert receipt["producer"]["kind"] == "remote", receipt
        each.append(time.perf_counter() - began)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "labels": len(labels), "each": each}))


def child_peer(folder: str, origin: str, cert: str) -> None:
    import httpx

    bodies = json.loads(Path(folder, "bodies.json").read_text())
    headers = {"authorization": "Bearer sk-bench-credential", "content-type": "application/json"}
    values = 0
    start = time.perf_counter()
    with httpx.Client(verify=cert, http2=False,
                      limits=httpx.Limits(max_connections=1, max_keepalive_connections=1)) as client:
        for body in bodies:
            answer = json.loads(client.post(origin + "/api/v1/embeddings", content=body.encode(),
                                            headers=headers).content)
            values += sum(len(item["embedding"]) for item in answer["data"])
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "requests": len(bodies), "values": values}))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--documents", type=int, default=100_000)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--random", action="store_true", help="seeded random vectors, no model")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        side, *rest = args.child
        {"server": serve, "ours": child_ours, "peer": child_peer}[side](*rest)
        return

    count = max(1, int(args.documents * args.scale))
    texts, matrix_path, made = documents(count, args.random)
    print(f"{count} documents in {len(labels_of(count))} labels; vectors: {made}")
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        texts_path = os.path.join(folder, "texts.json")
        Path(texts_path).write_text(json.dumps(texts))
        cert, key = certificate(folder)
        server = subprocess.Popen([sys.executable, __file__, "--child", "server", folder,
                                   texts_path, matrix_path, cert, key],
                                  stdout=subprocess.PIPE, text=True)
        try:
            origin = f"https://127.0.0.1:{server.stdout.readline().strip()}"
            os.environ["SSL_CERT_FILE"] = cert
            ours, ours_rss = measured(__file__, ["ours", folder, texts_path, origin], "ours")
            import httpx

            httpx.post(origin + "/dump", content=b"{}", verify=cert)
            peer, peer_rss = measured(__file__, ["peer", folder, origin, cert], "httpx")
        finally:
            server.kill()
            server.wait()
    print(f"{'side':<44} {'seconds':>9} {'requests':>9} {'peak MiB':>9}")
    print(f"{'publish_provider_embeddings, ' + str(ours['labels']) + ' labels':<44} {ours['seconds']:>9.3f} "
          f"{peer['requests']:>9} {ours_rss:>9.0f}")
    print(f"{'httpx, same bodies, json.loads':<44} {peer['seconds']:>9.3f} "
          f"{peer['requests']:>9} {peer_rss:>9.0f}")
    print("per label (s): " + " ".join(f"{t:.2f}" for t in ours["each"]))
    print(f"ratio provider embedding publication / httpx: {ours['seconds'] / peer['seconds']:.3f}")


if __name__ == "__main__":
    main()
