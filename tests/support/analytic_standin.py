#!/usr/bin/python3
"""The analytics server for the uploader's tests. Every PUT is read whole,
checked and recorded as one JSON line in ROOT/requests.log:
{"path", "headers" (the X-Tuvo-* and Content-Type fields), "bodySha256",
"contentOk" (X-Tuvo-Content-SHA256 is the body's digest), "signatureOk"
(X-Tuvo-Signature verifies, with openssl, over the "ZAS1" string against
ROOT/device.pem), "signed" (the string that was checked), "body" (text, for
bodies under 4 KiB)}.
The answer is the first line of ROOT/answers ("<status> <body>" or "drop"
to close the connection without answering), which is then taken off;
without one, 200 {}. With ROOT/server-time the answer carries
x-tuvo-server-time with its content.

  analytic_standin.py PORTFILE ROOT CERT KEY
"""
import base64
import hashlib
import http.server
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile

portfile, root, cert, key = sys.argv[1:5]


def take_answer():
    path = os.path.join(root, "answers")
    try:
        with open(path) as f:
            lines = f.read().split("\n")
    except OSError:
        return None
    lines = [l for l in lines if l != ""]
    if not lines:
        return None
    with open(path + ".tmp", "w") as f:
        f.write("\n".join(lines[1:]) + ("\n" if len(lines) > 1 else ""))
    os.rename(path + ".tmp", path)
    return lines[0]


def verify(signed, signature):
    # The device signs the bare SHA-256 digest with PKCS #1 v1.5 padding.
    try:
        sig = base64.b64decode(signature, validate=True)
    except Exception:
        return False
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "digest"), "wb") as f:
            f.write(hashlib.sha256(signed.encode()).digest())
        with open(os.path.join(d, "sig"), "wb") as f:
            f.write(sig)
        r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", os.path.join(root, "device.pem"),
                            "-in", os.path.join(d, "digest"), "-sigfile", os.path.join(d, "sig")],
                           capture_output=True)
        return r.returncode == 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_PUT(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n) if n > 0 else b""
        h = {k: v for k, v in self.headers.items() if k.lower().startswith("x-tuvo-") or k.lower() == "content-type"}
        get = lambda name: self.headers.get(name, "")
        signed = "\n".join(["ZAS1", "PUT", self.path, get("X-Tuvo-Id"), get("X-Tuvo-Timestamp"),
                            get("X-Tuvo-Nonce"), get("X-Tuvo-Content-SHA256"), get("X-Tuvo-Meta")])
        digest = hashlib.sha256(body).hexdigest()
        record = {"path": self.path, "headers": h, "bodySha256": digest,
                  "contentOk": digest == get("X-Tuvo-Content-SHA256"),
                  "signatureOk": verify(signed, get("X-Tuvo-Signature")), "signed": signed}
        if len(body) < 4096:
            record["body"] = body.decode("utf-8", "replace")
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(json.dumps(record) + "\n")
        answer = take_answer()
        if answer == "drop":
            # A reset, as when the server goes away mid-request.
            self.close_connection = True
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            return
        status, text = 200, "{}"
        if answer:
            parts = answer.split(" ", 1)
            status, text = int(parts[0]), parts[1] if len(parts) > 1 else ""
        out = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.send_header("Connection", "close")
        try:
            with open(os.path.join(root, "server-time")) as f:
                self.send_header("x-tuvo-server-time", f.read().strip())
        except OSError:
            pass
        self.end_headers()
        self.wfile.write(out)
        self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
