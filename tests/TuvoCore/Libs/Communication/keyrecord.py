#!/usr/bin/python3
"""Independent reader and writer of the controller's key-record files.

Written from the record layout alone, for the tests: it shares no code with the
program. CRC16: reflected CCITT (polynomial 0x8408), register seeded with the
format's initial value, result (NOT register) AND initial value.

  keyrecord.py read-public FILE OUTDIR      -> JSON fields; OUTDIR/der, signed, sig
  keyrecord.py build-public JSON OUTFILE    -> writes a public-key record
  keyrecord.py read-private FILE OUTDIR     -> JSON fields; OUTDIR/keybytes
"""
import json
import os
import struct
import sys


def crc16(init, data):
    reg = init
    for b in data:
        reg ^= b
        for _ in range(8):
            reg = (reg >> 1) ^ 0x8408 if reg & 1 else reg >> 1
    return (~reg) & init


class Body:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("field runs past the body")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u(self, n):
        return int.from_bytes(self.take(n), "big")


def frame(data, init):
    version, length = data[0], int.from_bytes(data[1:3], "big")
    body = data[3:3 + length]
    crc = int.from_bytes(data[3 + length:5 + length], "big")
    return version, length, body, crc, crc16(init, body) == crc, len(data) == length + 5


def read_head(path, init):
    """The fields both records begin with: frame, uuid, mail and key type."""
    data = open(path, "rb").read()
    version, length, body, crc, crc_ok, whole = frame(data, init)
    b = Body(body)
    rec = {"version": version, "length": length, "crc_ok": crc_ok, "whole": whole}
    rec["uuid"] = b.take(16).hex()
    mail = b""
    if version >= 2:
        mail = b.take(b.u(1))
    rec["mail"] = mail.decode("latin-1")
    rec["key_type"] = b.u(1) if version == 3 else 0
    return rec, b, body, mail


def read_public(path, outdir):
    rec, b, body, mail = read_head(path, 0xAFAF)
    version = rec["version"]
    rec["expires"] = b.u(8)
    rec["key_bits"] = b.u(2)
    der = b.take(b.u(2))
    rec["sign_bits"] = b.u(2)
    sig = b""
    if rec["sign_bits"]:
        rec["signer"] = b.take(16).hex()
        sig = b.take(rec["sign_bits"] // 8)
    rec["trailing"] = len(body) - b.pos
    signed = bytes.fromhex(rec["uuid"])
    if version == 3:
        signed += bytes([len(mail)]) + mail + bytes([rec["key_type"]])
    signed += struct.pack(">Q", rec["expires"]) + der
    for name, blob in (("der", der), ("signed", signed), ("sig", sig)):
        open(os.path.join(outdir, name), "wb").write(blob)
    print(json.dumps(rec, sort_keys=True))


def build_public(recipe, outfile):
    s = json.loads(recipe)
    version = s.get("version", 3)
    der = open(s["der"], "rb").read()
    mail = s.get("mail", "").encode("latin-1")
    body = bytes.fromhex(s["uuid"])
    if version >= 2:
        body += bytes([s.get("mail_len", len(mail))]) + mail
    if version == 3:
        body += bytes([s.get("key_type", 0)])
    body += struct.pack(">QHH", s.get("expires", 0), s.get("key_bits", 2048), s.get("der_len", len(der))) + der
    sig = bytes.fromhex(s.get("sig", ""))
    body += struct.pack(">H", s.get("sign_bits", len(sig) * 8))
    if sig:
        body += bytes.fromhex(s["signer"]) + sig
    body = body[:len(body) - s.get("cut", 0)]
    out = bytes([version]) + struct.pack(">H", len(body)) + body + struct.pack(">H", crc16(0xAFAF, body))
    open(outfile, "wb").write(out)


def read_private(path, outdir):
    rec, b, body, mail = read_head(path, 0xFAFA)
    rec["lock_type"] = b.u(1)
    rec["key_bits"] = b.u(2)
    keybytes = b.take(b.u(2))
    rec["key_length"] = len(keybytes)
    if rec["lock_type"] in (1, 2):
        rec["iv"] = b.take(16).hex()
        rec["salt"] = b.take(64).hex()
    if rec["lock_type"] == 2:
        rec["iterations"] = b.u(4)
    rec["trailing"] = len(body) - b.pos
    open(os.path.join(outdir, "keybytes"), "wb").write(keybytes)
    print(json.dumps(rec, sort_keys=True))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "read-public":
        read_public(sys.argv[2], sys.argv[3])
    elif cmd == "build-public":
        build_public(sys.argv[2], sys.argv[3])
    elif cmd == "read-private":
        read_private(sys.argv[2], sys.argv[3])
    else:
        sys.exit(2)
