#!/usr/bin/python3
"""The apps' side of MCP manifests, for the tests: lays out the signature
transcript from the documented layout alone (shares no code with the program)
and signs it with openssl (PKCS#1 v1.5 over the bare SHA-256 digest, no
DigestInfo), then writes the manifest document with "signSize" and
"signature".

  mcp_manifest.py DESC.json KEY.der OUT.json [TRANSCRIPT.bin]

DESC: the manifest's own members ("v", "manifestId", "version", "signerId",
"sites", "tokens"), optionally "signSize" (default 2 for a 2048-bit key, 1 for
1024) and "signatureBytes" (cut or pad the signature to that many bytes, to
make a wrong one). KEY.der: the owner's RSA private key (PKCS#1 DER).

Transcript, integers little-endian, texts zero-padded to 48 bytes:
  label (16) | v (1) | manifest id (16) | version (4) | signer id (16) |
  sites S (1) | tokens T (1) | S x (name 48, network 16) |
  T x (hash 32, scope 4, expiresAt 8, label 48)
"""
import base64
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import uuid

LABEL = b"TuvoMcpManifest1"


def text48(s):
    b = (s or "").encode()
    assert len(b) <= 48, s
    return b + b"\0" * (48 - len(b))


def transcript(d):
    out = bytearray(LABEL)
    sites = d.get("sites", [])
    tokens = d.get("tokens", [])
    out += struct.pack("<B", d["v"])
    out += uuid.UUID(d["manifestId"]).bytes
    out += struct.pack("<I", d["version"])
    out += uuid.UUID(d["signerId"]).bytes
    out += struct.pack("<BB", len(sites), len(tokens))
    for s in sites:
        out += text48(s["name"]) + uuid.UUID(s["network"]).bytes
    for t in tokens:
        out += bytes.fromhex(t["hash"]) + struct.pack("<IQ", t["scope"], t.get("expiresAt", 0)) + text48(t.get("label"))
    return bytes(out)


def main():
    desc = json.load(open(sys.argv[1]))
    key, out = sys.argv[2], sys.argv[3]
    t = transcript(desc)
    if len(sys.argv) > 4:
        open(sys.argv[4], "wb").write(t)
    with tempfile.TemporaryDirectory() as tmp:
        digest = os.path.join(tmp, "digest")
        open(digest, "wb").write(hashlib.sha256(t).digest())
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-keyform", "DER", "-in", digest],
                             check=True, capture_output=True).stdout
    size = desc.pop("signSize", 2 if len(sig) == 256 else 1)
    want = desc.pop("signatureBytes", None)
    if want is not None:
        sig = (sig + b"\0" * want)[:want]
    doc = {k: v for k, v in desc.items()}
    doc["signSize"] = size
    doc["signature"] = base64.b64encode(sig).decode()
    json.dump(doc, open(out, "w"))


if __name__ == "__main__":
    main()
