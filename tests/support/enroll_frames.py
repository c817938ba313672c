#!/usr/bin/python3
"""Independent sealing of the enrolment protocol's frames (the app's side).

Written from the protocol alone: frame = counter (8, big-endian) || AES-128-CCM
ciphertext || 16-byte tag; nonce = direction (1 app->controller, 2 back) ||
counter (8, big-endian) || 4 zero bytes; additional data = the message name;
key = session key bytes 0..15 for direction 1, 16..31 for direction 2.
AES-CCM and HMAC come from python3-cryptography and the standard library.

  enroll_frames.py seal  JSON {key, dir, counter, name, plain}   -> {frame}
  enroll_frames.py open  JSON {key, dir, name, frame}            -> {ok, counter, plain}
  enroll_frames.py hmac  JSON {key, data}                        -> {mac}
  enroll_frames.py sign  JSON {der, data}                        -> {sig}
    (PKCS#1 v1.5 type-1 padding around the bare SHA-256 of data, no DigestInfo,
    as this system's signatures are made)
"""
import hashlib
import hmac
import json
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.ciphers.aead import AESCCM


def key_for(s):
    k = bytes.fromhex(s["key"])
    assert len(k) == 32
    return k[:16] if s["dir"] == 1 else k[16:]


def nonce(direction, counter):
    return bytes([direction]) + struct.pack(">Q", counter) + b"\0\0\0\0"


def main():
    cmd, s = sys.argv[1], json.loads(sys.argv[2])
    if cmd == "seal":
        ct = AESCCM(key_for(s), tag_length=16).encrypt(nonce(s["dir"], s["counter"]), bytes.fromhex(s["plain"]),
                                                        s["name"].encode())
        print(json.dumps({"frame": (struct.pack(">Q", s["counter"]) + ct).hex()}))
    elif cmd == "open":
        f = bytes.fromhex(s["frame"])
        counter = struct.unpack(">Q", f[:8])[0]
        try:
            p = AESCCM(key_for(s), tag_length=16).decrypt(nonce(s["dir"], counter), f[8:], s["name"].encode())
            print(json.dumps({"ok": 1, "counter": counter, "plain": p.hex()}))
        except InvalidTag:
            print(json.dumps({"ok": 0, "counter": counter, "plain": ""}))
    elif cmd == "hmac":
        print(json.dumps({"mac": hmac.new(bytes.fromhex(s["key"]), bytes.fromhex(s["data"]),
                                          hashlib.sha256).hexdigest()}))
    elif cmd == "sign":
        with open(s["der"], "rb") as fh:
            key = serialization.load_der_private_key(fh.read(), None)
        priv = key.private_numbers()
        n, d = priv.public_numbers.n, priv.d
        k = (n.bit_length() + 7) // 8
        digest = hashlib.sha256(bytes.fromhex(s["data"])).digest()
        em = b"\x00\x01" + b"\xff" * (k - 3 - len(digest)) + b"\x00" + digest
        sig = pow(int.from_bytes(em, "big"), d, n).to_bytes(k, "big")
        # Self-check with the public key: the padded block comes back.
        assert pow(int.from_bytes(sig, "big"), priv.public_numbers.e, n).to_bytes(k, "big") == em
        print(json.dumps({"sig": sig.hex()}))


if __name__ == "__main__":
    main()
