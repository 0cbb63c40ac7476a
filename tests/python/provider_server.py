"""An OpenRouter stand-in served over HTTPS by the test itself: a CA made by `trustme`, each
request answered by the next scripted answer (or by embedding when the script runs out), every
request recorded with its arrival time."""

import hashlib
import http.server
import json
import math
import ssl
import struct
import threading
import time

import trustme


def hashed_vector(text, dimensions):
    """A deterministic non-zero vector for a text."""
    out = []
    counter = 0
    while len(out) < dimensions:
        digest = hashlib.sha256(f"{counter}:{text}".encode()).digest()
        for i in range(0, len(digest), 4):
            (n,) = struct.unpack("<I", digest[i:i + 4])
            out.append(n / 2**32 - 0.5)
        counter += 1
    vector = out[:dimensions]
    vector[0] += 1.0
    return vector


def trusted_stand_in(tmp_path, monkeypatch, **options):
    """A stand-in whose CA file is the only trust store TLS in this process consults."""
    stand_in = ProviderServer(tmp_path, **options)
    monkeypatch.setenv("SSL_CERT_FILE", str(stand_in.ca_file))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    return stand_in


class ProviderServer:
    def __init__(self, tmp_path, dimensions=8, model="acme/embed-1", embed=None,
                 trusted=True):
        self.dimensions = dimensions
        self.model = model
        self.embed = embed or (lambda text: hashed_vector(text, dimensions))
        self.script = []
        self.requests = []
        self.lock = threading.Lock()
        self.stop_stalls = threading.Event()
        ca = trustme.CA()
        cert = ca.issue_cert("127.0.0.1", "localhost")
        self.ca_file = tmp_path / ("ca.pem" if trusted else "other-ca.pem")
        (trustme.CA() if not trusted else ca).cert_pem.write_to_path(str(self.ca_file))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert.configure_cert(context)
        self.context = context
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(length) or b"{}")
                with server.lock:
                    server.requests.append({"path": self.path, "body": body,
                                            "headers": {k.lower(): v for k, v in self.headers.items()},
                                            "at": time.monotonic()})
                    answer = server.script.pop(0) if server.script else "answer"
                server.respond(self, body, answer)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True

        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.origin = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def distrust(self):
        """From the next handshake on, serve a certificate that no trusted root signed."""
        trustme.CA().issue_cert("127.0.0.1", "localhost").configure_cert(self.context)

    def close(self):
        self.stop_stalls.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def answer_body(self, body):
        if "query" in body:
            scores = [1.0 / (1 + len(doc)) for doc in body["documents"]]
            return {"model": self.model,
                    "results": [{"index": i, "relevance_score": s} for i, s in enumerate(scores)]}
        inputs = body["input"] if isinstance(body["input"], list) else [body["input"]]
        return {"model": self.model,
                "data": [{"index": i, "embedding": self.embed(t)} for i, t in enumerate(inputs)]}

    def respond(self, handler, body, answer):
        if answer == "stall":
            self.stop_stalls.wait(30)
            return
        if answer == "truncated":
            payload = json.dumps(self.answer_body(body)).encode()
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(len(payload) + 100))
            handler.end_headers()
            handler.wfile.write(payload[: len(payload) // 2])
            handler.wfile.flush()
            handler.close_connection = True
            return
        if answer == "huge":
            size = 64 * 1024 * 1024 + 1
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(size))
            handler.end_headers()
            chunk = b" " * (1 << 20)
            sent = 0
            try:
                while sent < size:
                    part = chunk[: min(len(chunk), size - sent)]
                    handler.wfile.write(part)
                    sent += len(part)
            except OSError:
                pass
            handler.close_connection = True
            return
        status, headers, payload = 200, {}, None
        if isinstance(answer, tuple):
            status, headers = answer[0], answer[1] if len(answer) > 1 else {}
            payload = answer[2] if len(answer) > 2 else None
        elif callable(answer):
            payload = answer(self.answer_body(body))
        if payload is None:
            payload = self.answer_body(body) if status == 200 else {"error": "no"}
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        handler.send_response(status)
        for key, value in headers.items():
            handler.send_header(key, value)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
