#!/usr/bin/python3
"""The file server's HTTP side for the tests: PUT /<name>?key=<write key>
stores the body under ROOT/<name>, GET /<name>?key=<read key> serves it; any
other key is refused with 403. Every request is appended to ROOT/requests.log
as "METHOD path key-ok". Writes its port to PORTFILE once listening.
With CERT and KEY it speaks HTTPS. GET of "broken.bin" starts a good chunked
body and then breaks it.

  pikehttp.py PORTFILE ROOT READKEYHEX WRITEKEYHEX [CERT KEY]
"""
import http.server
import os
import ssl
import sys
import urllib.parse

portfile, root, readkey, writekey = sys.argv[1:5]
TLS = sys.argv[5:7] if len(sys.argv) >= 7 else None


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def split(self):
        u = urllib.parse.urlsplit(self.path)
        key = urllib.parse.parse_qs(u.query).get("key", [""])[0]
        name = os.path.basename(u.path)
        return name, key

    def note(self, ok):
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write("%s %s %s\n" % (self.command, urllib.parse.urlsplit(self.path).path, ok))

    def do_PUT(self):
        name, key = self.split()
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        ok = key == writekey
        self.note(ok)
        if not ok:
            self.send_response(403)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(os.path.join(root, name), "wb") as f:
            f.write(body)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        name, key = self.split()
        path = os.path.join(root, name)
        ok = key == readkey and os.path.isfile(path)
        self.note(ok)
        if not ok:
            self.send_response(403)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = open(path, "rb").read()
        if name == "broken.bin":
            self.wfile.write(b"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n" % len(data) + data +
                             b"\r\nzz\r\n")
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
if TLS:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(TLS[0], TLS[1])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
