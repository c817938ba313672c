#!/usr/bin/python3
"""Independent writer and reader of the ownership record file ("owner.trust").

Written from the file layout alone, for the tests: it shares no code with the
program. All integers big-endian. Header: "OTR1", version, state, 2 reserved,
sequence (8), first owner's uuid (16), K, C, M, S (2 each), R (2, from
version 2), N and a reserved byte (version 3); then the first owner's key blob
(K), its certificate blob (C), the module state (M), the shares region (S),
the rights region (R); in version 3 one entry per further owner (reserved,
state, L (2), blob); last the CRC16 with initial value 0x5A5A over every byte
from offset 4 up to it. CRC16: reflected CCITT (polynomial 0x8408), register
seeded with the initial value, result (NOT register) AND initial value.

  ownertrust_record.py write DESC.json OUTFILE   -> writes a record
  ownertrust_record.py read FILE                 -> prints its fields as JSON

DESC (every member optional):
  version       2 or 3 (default: 3 for two or more owners or a first owner whose
                key type is neither 0 nor 2, else 2; 1 writes a 40-byte header)
  state         header state (default: derived from the owners)
  sequence      default 1
  uuid          first owner's uuid text (default: read from its blob)
  key, cert     hex of the first owner's key and certificate blobs
  module        hex of the module state (default 64 zero bytes)
  shares        hex of the shares region
  rights        text of the root ACL (written with its NUL), or rights_hex
  owners        [{"state": 1 or 2, "blob": hex}] for the owners after the first
  n             owner count written in version 3 (default: the owners given)
  bad_crc       true: the CRC is off by one
"""
import json
import struct
import sys


def crc16(init, data):
    reg = init
    for b in data:
        reg ^= b
        for _ in range(8):
            reg = (reg >> 1) ^ 0x8408 if reg & 1 else reg >> 1
    return (~reg) & init


def key_head(blob):
    """uuid (hex) and key type of a serialised key record; None when unreadable."""
    if len(blob) < 5:
        return None
    version, length = blob[0], int.from_bytes(blob[1:3], "big")
    body = blob[3:3 + length]
    if len(body) < 16:
        return None
    pos = 16
    key_type = 0
    if version >= 2:
        pos += 1 + body[16]
    if version >= 3:
        key_type = body[pos]
    return body[:16].hex(), key_type, version


def uuid_bytes(text):
    return bytes.fromhex(text.replace("-", ""))


def uuid_text(raw):
    h = raw.hex()
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


def write(desc_path, out_path):
    s = json.load(open(desc_path))
    key = bytes.fromhex(s.get("key", ""))
    cert = bytes.fromhex(s.get("cert", ""))
    module = bytes.fromhex(s.get("module", "00" * 64))
    shares = bytes.fromhex(s.get("shares", ""))
    if "rights" in s:
        rights = s["rights"].encode() + b"\0" if s["rights"] else b""
    else:
        rights = bytes.fromhex(s.get("rights_hex", ""))
    owners = [(o["state"], bytes.fromhex(o["blob"])) for o in s.get("owners", [])]
    first = cert or key
    count = (1 if first else 0) + len(owners)
    head = key_head(first) if first else None
    version = s.get("version")
    if version is None:
        version = 3 if count >= 2 or (head and head[2] >= 3 and head[1] not in (0, 2)) else 2
    if "state" in s:
        state = s["state"]
    elif count == 0:
        state = 0
    elif cert or any(st == 2 for st, _ in owners):
        state = 2
    else:
        state = 1
    uuid = uuid_bytes(s["uuid"]) if "uuid" in s else bytes.fromhex(head[0]) if head else bytes(16)
    out = b"OTR1" + bytes([version, state, 0, 0]) + struct.pack(">Q", s.get("sequence", 1)) + uuid
    out += struct.pack(">HHHH", len(key), len(cert), len(module), len(shares))
    if version >= 2:
        out += struct.pack(">H", len(rights))
    if version == 3:
        out += bytes([s.get("n", count), 0])
    out += key + cert + module + shares + (rights if version >= 2 else b"")
    if version == 3:
        for st, blob in owners:
            out += bytes([0, st]) + struct.pack(">H", len(blob)) + blob
    crc = crc16(0x5A5A, out[4:])
    if s.get("bad_crc"):
        crc ^= 1
    out += struct.pack(">H", crc)
    open(out_path, "wb").write(out)


def read(path):
    data = open(path, "rb").read()
    rec = {"size": len(data), "magic": data[:4].decode("latin-1")}
    version, state = data[4], data[5]
    rec.update(version=version, state=state, sequence=struct.unpack(">Q", data[8:16])[0])
    rec["uuid"] = uuid_text(data[16:32])
    k, c, m, s_len = struct.unpack(">HHHH", data[32:40])
    r = struct.unpack(">H", data[40:42])[0] if version >= 2 else 0
    header = {1: 40, 2: 42, 3: 44}[version]
    n = data[42] if version == 3 else (1 if state else 0)
    rec.update(K=k, C=c, M=m, S=s_len, R=r, N=n)
    pos = header
    fields = {}
    for name, length in (("key", k), ("cert", c), ("module", m), ("shares", s_len), ("rights", r)):
        fields[name] = data[pos:pos + length]
        pos += length
    rec["key"] = fields["key"].hex()
    rec["cert"] = fields["cert"].hex()
    rec["module"] = fields["module"].hex()
    rec["shares"] = fields["shares"].hex()
    rec["rights"] = fields["rights"].rstrip(b"\0").decode("latin-1")
    owners = []
    if version == 3:
        for _ in range(max(n - 1, 0)):
            st, length = data[pos + 1], struct.unpack(">H", data[pos + 2:pos + 4])[0]
            blob = data[pos + 4:pos + 4 + length]
            head = key_head(blob)
            owners.append({"state": st, "blob": blob.hex(), "uuid": uuid_text(bytes.fromhex(head[0])) if head else ""})
            pos += 4 + length
    rec["owners"] = owners
    rec["crc"] = "%04X" % struct.unpack(">H", data[-2:])[0]
    rec["crc_ok"] = crc16(0x5A5A, data[4:-2]) == struct.unpack(">H", data[-2:])[0]
    rec["whole"] = pos + 2 == len(data)
    print(json.dumps(rec, sort_keys=True))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "read":
        read(sys.argv[2])
    else:
        sys.exit(2)
