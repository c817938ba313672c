#!/usr/bin/python3
"""Builds a ".kfw" firmware file from its table (big-endian, NUL-terminated
texts): MD5 of the L bytes from offset 20, u32 L, u32 0, release channel,
model name, a third text, u8 hardware revision, u32 version, release kind,
u32 chunk count, chunks (u8 n, n bytes), 10-byte verification record.

  make_kfw.py OUT RELEASE MODEL REVISION VERSION KIND CHUNKHEX[,CHUNKHEX...] RECORDHEX [bad-digest] [count=N]

count=N writes N as the chunk count in place of the number of chunks.
"""
import hashlib
import struct
import sys

out, release, model, rev, version, kind, chunks, record = sys.argv[1:9]
# A chunk written "!hex" goes in raw, without its length byte (a broken file).
chunks = [c for c in chunks.split(",") if c] if chunks != "-" else []
payload = struct.pack(">I", 0)
payload += release.encode() + b"\0" + model.encode() + b"\0" + b"hw1\0"
payload += struct.pack(">BI", int(rev), int(version)) + kind.encode() + b"\0"
extra = sys.argv[9:]
count = len(chunks)
for e in extra:
    if e.startswith("count="):
        count = int(e[6:])
payload += struct.pack(">I", count)
for c in chunks:
    payload += bytes.fromhex(c[1:]) if c.startswith("!") else bytes([len(c) // 2]) + bytes.fromhex(c)
payload += bytes.fromhex(record)
digest = hashlib.md5(payload).digest()
if "bad-digest" in extra:
    digest = bytes([digest[0] ^ 1]) + digest[1:]
with open(out, "wb") as f:
    f.write(digest + struct.pack(">I", len(payload)) + payload)
