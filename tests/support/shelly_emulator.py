# Shelly unit emulator for the tests: one HTTP server per unit on its own
# address, port 80, plus a control server on 127.0.0.1 and, on request, an
# mDNS responder for "_shelly._tcp.local" and "_http._tcp.local".
#
#   shelly_emulator.py CONFIG READY
#
# CONFIG (JSON): {"control": port, "mdns": bool, "units": [unit, ...]}, a unit:
#   {"address", "gen", "type", "app", "model", "profile", "mac",
#    "user", "password" (a login when user is set: gen 1 Basic, later Digest),
#    "status": the gen 1 "/status" answer, "components": {"Switch:0": {...}}}
# Control (HTTP on 127.0.0.1:control):
#   GET /log            every request so far [{"unit","path","auth"}]
#   POST /clear         empties the log
#   POST /knob {"unit": address, "silent": bool, "delay": seconds,
#               "mac": text, "move": new address}
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

config = json.load(open(sys.argv[1]))
ready = sys.argv[2]
lock = threading.Lock()
log = []
units = {}
servers = {}
REALM = 'shelly'
NONCE = 'a1b2c3d4e5f60718'


def status_of(unit):
    return unit.setdefault('status', {'relays': [{'ison': False}], 'meters': [{'power': 0}]})


def component(unit, name, cid):
    comps = unit.setdefault('components', {})
    return comps.setdefault('%s:%d' % (name, cid), {'id': cid, 'output': False})


def check_digest(unit, header, method, uri):
    fields = {}
    for part in urllib.request.parse_http_list(header[len('Digest '):]):
        if '=' in part:
            k, v = part.split('=', 1)
            fields[k.strip()] = v.strip().strip('"')
    if fields.get('username') != unit['user'] or fields.get('nonce') != NONCE or fields.get('uri') != uri:
        return False
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
    ha1 = md5('%s:%s:%s' % (unit['user'], REALM, unit['password']))
    ha2 = md5('%s:%s' % (method, uri))
    if fields.get('qop') == 'auth':
        want = md5('%s:%s:%s:%s:auth:%s' % (ha1, NONCE, fields.get('nc', ''), fields.get('cnonce', ''), ha2))
    else:
        return False
    return fields.get('response') == want


import urllib.request  # noqa: E402  (parse_http_list)
import base64  # noqa: E402


class UnitHandler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def reply(self, code, body, headers=()):
        data = json.dumps(body).encode() if not isinstance(body, bytes) else body
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        address = self.server.server_address[0]
        with lock:
            unit = units.get(address)
        if unit is None:
            return self.reply(404, {})
        auth = self.headers.get('Authorization', '')
        with lock:
            log.append({'unit': address, 'path': self.path, 'auth': auth.split(' ')[0] if auth else '',
                        'time': time.time()})
            silent, delay = unit.get('silent'), unit.get('delay', 0)
        if silent:
            time.sleep(20)
            return
        if delay:
            time.sleep(delay)
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == '/shelly':
            ident = {'gen': unit.get('gen', 1), 'mac': unit['mac'], 'type': unit.get('type', ''),
                     'app': unit.get('app', ''), 'model': unit.get('model', ''), 'profile': unit.get('profile', '')}
            if unit.get('gen', 1) == 1:
                ident['auth'] = bool(unit.get('user'))
            else:
                ident['auth_en'] = bool(unit.get('user'))
            return self.reply(200, ident)
        if unit.get('user'):
            if unit.get('gen', 1) == 1:
                want = 'Basic ' + base64.b64encode(('%s:%s' % (unit['user'], unit['password'])).encode()).decode()
                if auth != want:
                    return self.reply(401, {}, [('WWW-Authenticate', 'Basic realm="%s"' % REALM)])
            elif not (auth.startswith('Digest ') and check_digest(unit, auth, 'GET', self.path)):
                return self.reply(401, {}, [('WWW-Authenticate',
                                             'Digest qop="auth", realm="%s", nonce="%s", algorithm=MD5' % (REALM, NONCE))])
        parts = url.path.strip('/').split('/')
        with lock:
            if url.path == '/status':
                return self.reply(200, status_of(unit))
            if len(parts) == 2 and parts[0] in ('relay', 'light', 'color', 'thermostats'):
                group = {'relay': 'relays', 'light': 'lights', 'color': 'lights', 'thermostats': 'thermostats'}[parts[0]]
                items = status_of(unit).setdefault(group, [])
                n = int(parts[1])
                while len(items) <= n:
                    items.append({})
                if 'turn' in query:
                    items[n]['ison'] = query['turn'] == 'on'
                return self.reply(200, items[n])
            if len(parts) == 2 and parts[0] == 'rpc' and '.' in parts[1]:
                name, method = parts[1].split('.', 1)
                comp = component(unit, name, int(query.get('id', 0)))
                if method == 'GetStatus':
                    return self.reply(200, comp)
                if 'on' in query:
                    comp['output'] = query['on'] == 'true'
                return self.reply(200, {'was_on': False})
        return self.reply(404, {})


def serve(address):
    srv = ThreadingHTTPServer((address, 80), UnitHandler)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    servers[address] = srv


class ControlHandler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with lock:
            self.answer(log)

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get('Content-Length', 0))) or b'{}')
        if self.path == '/clear':
            with lock:
                log.clear()
            return self.answer({})
        with lock:
            unit = units.get(body.get('unit'))
        if unit is None:
            return self.answer({'error': 'no unit'})
        with lock:
            for k in ('silent', 'delay', 'mac'):
                if k in body:
                    unit[k] = body[k]
        if 'move' in body:
            old = unit['address']
            servers.pop(old).shutdown()
            with lock:
                units.pop(old)
                unit['address'] = body['move']
                units[body['move']] = unit
            serve(body['move'])
        self.answer({})


def name(n):
    return b''.join(bytes([len(label)]) + label.encode() for label in n.split('.')) + b'\0'


def rr(owner, rtype, rclass, ttl, data):
    return name(owner) + struct.pack('>HHIH', rtype, rclass, ttl, len(data)) + data


def mdns():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(('', 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton('224.0.0.251') + socket.inet_aton('0.0.0.0'))
    while True:
        m, peer = s.recvfrom(2048)
        flags, qd = struct.unpack('>HH', m[2:6])
        if flags & 0x8000 or qd == 0:
            continue
        labels, pos = [], 12
        while m[pos] != 0:
            labels.append(m[pos + 1:pos + 1 + m[pos]].decode())
            pos += 1 + m[pos]
        service = '.'.join(labels)
        if service.lower() not in ('_shelly._tcp.local', '_http._tcp.local'):
            continue
        answers = []
        with lock:
            for unit in units.values():
                base = 'shelly%s-%s' % ((unit.get('type') or unit.get('app') or 'plus').lower(), unit['mac'])
                inst = base + '.' + service
                host = base + '.local'
                answers += [rr(service, 12, 1, 120, name(inst)),
                            rr(inst, 33, 0x8001, 120, struct.pack('>HHH', 0, 0, 80) + name(host)),
                            rr(host, 1, 0x8001, 120, socket.inet_aton(unit['address']))]
        reply = struct.pack('>HHHHHH', 0, 0x8400, 0, len(answers), 0, 0) + b''.join(answers)
        s.sendto(reply, ('224.0.0.251', 5353))


for u in config['units']:
    units[u['address']] = u
    serve(u['address'])
control = ThreadingHTTPServer(('127.0.0.1', config['control']), ControlHandler)
threading.Thread(target=control.serve_forever, daemon=True).start()
if config.get('mdns'):
    threading.Thread(target=mdns, daemon=True).start()
open(ready, 'w').write('ready')
while os.getppid() != 1:
    time.sleep(0.5)
