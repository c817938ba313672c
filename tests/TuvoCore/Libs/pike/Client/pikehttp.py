#!/usr/bin/python3
"""The file server's HTTP side for the tests: PUT /<name>?key=<write key>
stores the body under ROOT/<name>, GET /<name>?key=<read key> serves it; any
other key is refused with 403. Every request is appended to ROOT/requests.log
as "METHOD path key-ok". Writes its port to PORTFILE once listening.

  pikehttp.py PORTFILE ROOT READKEYHEX WRITEKEYHEX
"""
import http.server
import os
import sys
import urllib.parse

portfile, root, readkey, writekey = sys.argv[1:5]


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
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
