#!/usr/bin/python3
# Test peer of the HTTP client: Python's http.server with a handler for the
# cases the client must meet (auth challenges, chunked and slow bodies,
# malformed answers, uploads). Run on 127.0.0.1 inside the test's network
# namespace only.
#   http_test_server.py PORT FOLDER [CERT KEY]
# Every request is appended to FOLDER/requests.log as one line:
#   METHOD PATH|Host|Authorization|Content-Length|X-Extra
import hashlib
import http.server
import os
import socketserver
import ssl
import sys
import time

PORT = int(sys.argv[1])
FOLDER = sys.argv[2]
TLS = sys.argv[3:5] if len(sys.argv) >= 5 else None

USER, PASSWORD, REALM = "tuvo", "s3cret pass", "gateway@test"
NONCE, OPAQUE = "dcd98b7102dd2f0e8b11d0f600bfb0c093", "5ccc069c403ebaf9f0171e9517f40e41"


def md5hex(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def digest_params(value):
    # Parameters of a Digest Authorization value, quoted or bare.
    out = {}
    rest = value[len("Digest "):]
    while rest:
        rest = rest.lstrip(" ,")
        if "=" not in rest:
            break
        key, rest = rest.split("=", 1)
        key = key.strip()
        if rest.startswith('"'):
            val, rest = rest[1:].split('"', 1)
        else:
            val, _, rest = rest.partition(",")
        out[key] = val.strip()
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        with open(os.path.join(FOLDER, "requests.log"), "a") as f:
            f.write("%s %s|%s|%s|%s|%s\n" % (self.command, self.path, self.headers.get("Host", ""),
                                             self.headers.get("Authorization", ""),
                                             self.headers.get("Content-Length", ""),
                                             self.headers.get("X-Extra", "")))

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def endless(self, head, piece):
        # Writes head, then piece after piece until the client goes away.
        try:
            self.wfile.write(head)
            while True:
                self.wfile.write(piece)
        except OSError:
            pass
        self.close_connection = True

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def body(self):
        n = int(self.headers.get("Content-Length", "0"))
        data = b""
        while len(data) < n:
            part = self.rfile.read(n - len(data))
            if not part:
                break
            data += part
        return data

    def do_GET(self):
        self.record()
        p = self.path
        if p.startswith("/hello"):
            self.answer(200, b"hello world", [("X-Test", "  padded value"), ("Content-Type", "text/plain")])
        elif p == "/notfound":
            self.answer(404, b"no such thing")
        elif p == "/redirect":
            self.answer(301, b"moved", [("Location", "/hello")])
        elif p == "/empty":
            self.answer(200)
        elif p == "/noreason":
            self.raw(b"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n")
        elif p == "/s299":
            self.raw(b"HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n")
        elif p == "/badstatus":
            self.raw(b"garbage\r\n\r\n")
        elif p == "/badlength":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nhello")
        elif p == "/hugelength":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nhello")
        elif p == "/longheader":
            self.raw(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 40000 + b"\r\n\r\n")
        elif p == "/manyheaders":
            lines = b"".join(b"X-H%d: %d\r\n" % (i, i) for i in range(40))
            self.raw(b"HTTP/1.1 200 OK\r\n" + lines + b"Content-Length: 2\r\n\r\nok")
        elif p == "/nolength":
            self.raw(b"HTTP/1.1 200 OK\r\nX-A: b\r\n\r\n")
        elif p == "/lying":
            # Promises 100 bytes, sends 10 and keeps the connection open.
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b")
            self.wfile.flush()
            time.sleep(20)
            self.close_connection = True
        elif p.startswith("/closebody?"):
            # No length, no chunks: n bytes in several writes, then the close
            # (over TLS with the close notification when notify is asked for).
            q = dict(kv.split("=", 1) for kv in p.split("?", 1)[1].split("&"))
            n = int(q["n"])
            data = bytes((i * 7 + 3) % 251 for i in range(n))
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
            self.wfile.flush()
            for i in range(0, n, 97):
                time.sleep(0.01)
                self.wfile.write(data[i:i + 97])
                self.wfile.flush()
            if TLS and q.get("notify") == "1":
                try:
                    self.connection.unwrap()
                except (OSError, ValueError):
                    pass
            self.close_connection = True
        elif p == "/chunked":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"5;name=value\r\nhello\r\n6\r\n world\r\nB\r\n 0123456789\r\n0\r\nX-Trailer: t\r\n\r\n")
        elif p == "/badchunk":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n")
        elif p == "/hugechunk":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n123456789abc\r\nhello\r\n0\r\n\r\n")
        elif p == "/slow":
            # 30 bytes, one every 50 ms: longer than the client's timeout, yet never idle that long.
            self.send_response(200)
            self.send_header("Content-Length", "30")
            self.end_headers()
            self.wfile.flush()
            for i in range(30):
                time.sleep(0.05)
                self.wfile.write(b"%d" % (i % 10))
                self.wfile.flush()
            self.close_connection = True
        elif p == "/maxlength":
            # The largest length the client can read, then bytes for as long as it listens.
            self.endless(b"HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n", b"x" * 4096)
        elif p == "/endlesschunked":
            self.endless(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"1000\r\n" + b"c" * 4096 + b"\r\n")
        elif p == "/endlessclose":
            # No length, no chunks: a body that would end only when the connection closes.
            self.endless(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n", b"u" * 4096)
        elif p.startswith("/sized?"):
            n = int(p.split("=", 1)[1])
            self.answer(200, b"s" * n)
        elif p == "/silent":
            time.sleep(20)
            self.close_connection = True
        elif p.startswith("/file/"):
            name = os.path.join(FOLDER, p[len("/file/"):].split("?")[0])
            with open(name, "rb") as f:
                data = f.read()
            if "chunked" in p:
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(data), 4000):
                    part = data[i:i + 4000]
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
                self.close_connection = True
            else:
                self.answer(200, data)
        elif p.startswith("/basic"):
            expected = "Basic " + __import__("base64").b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
            if self.headers.get("Authorization") == expected:
                self.answer(200, b"basic ok")
            else:
                self.answer(401, b"denied", [("WWW-Authenticate", 'Basic realm="%s"' % REALM)])
        elif p.startswith("/always401"):
            self.answer(401, b"never", [("WWW-Authenticate", 'Basic realm="%s"' % REALM)])
        elif p.startswith("/digest"):
            auth = self.headers.get("Authorization", "")
            ok = False
            if auth.startswith("Digest "):
                d = digest_params(auth)
                ha1 = md5hex("%s:%s:%s" % (USER, REALM, PASSWORD))
                ha2 = md5hex("GET:%s" % d.get("uri", ""))
                want = md5hex("%s:%s:%s:%s:%s:%s" % (ha1, NONCE, d.get("nc", ""), d.get("cnonce", ""),
                                                     d.get("qop", ""), ha2))
                ok = (d.get("username") == USER and d.get("realm") == REALM and d.get("nonce") == NONCE
                      and d.get("opaque") == OPAQUE and d.get("uri") == self.path and d.get("qop") == "auth"
                      and d.get("response") == want)
            if ok:
                self.answer(200, b"digest ok")
            else:
                self.answer(401, b"denied", [("WWW-Authenticate",
                                              'Digest realm="%s", qop="auth,auth-int", nonce="%s", opaque="%s"'
                                              % (REALM, NONCE, OPAQUE))])
        else:
            self.answer(404)

    def do_POST(self):
        self.record()
        data = self.body()
        if self.path.startswith("/store/"):
            with open(os.path.join(FOLDER, self.path[len("/store/"):].split("?")[0]), "wb") as f:
                f.write(data)
            self.answer(201, hashlib.md5(data).hexdigest().encode())
        else:
            self.answer(200, data, [("X-Method", self.command)])

    do_PUT = do_POST


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", PORT), Handler)
if TLS:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(TLS[0], TLS[1])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
