#!/usr/bin/python3
"""Independent prover (the enrolling app's side) of the setup-code PAKE.

Written from the protocol alone, for the tests: it shares no code with the
program. SPAKE2+ on P-256 with SHA-256 (the points M and N of RFC 9383, empty
identities, 8-byte little-endian lengths in the transcript), the split key
schedule (Ka, Ke halves of SHA-256(TT); KcA || KcB = HKDF(Ka, "ConfirmationKeys");
cA = HMAC(KcA, Y), cB = HMAC(KcB, X)). PBKDF2, HKDF, HMAC and scalar x G come
from python3-cryptography; other point arithmetic is plain integer arithmetic.

  spake2p_prover.py derive JSON  {code, salt, iterations}             -> {w0, w1, L}
  spake2p_prover.py share JSON   {code, salt, iterations, x?}         -> {x, X}
  spake2p_prover.py finish JSON  {code, salt, iterations, label, id,
                                  info, x, Y, cB}                     -> {ok, cA, key, context}
"""
import hashlib
import hmac
import json
import secrets
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
A = P - 3
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
N_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
M_HEX = "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f"
N_HEX = "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49"


def decompress(h):
    b = bytes.fromhex(h)
    x = int.from_bytes(b[1:], "big")
    y = pow((x * x * x + A * x + B) % P, (P + 1) // 4, P)
    if y % 2 != b[0] - 2:
        y = P - y
    return (x, y)


def add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    (x1, y1), (x2, y2) = p1, p2
    if x1 == x2 and (y1 + y2) % P == 0:
        return None
    if p1 == p2:
        lam = (3 * x1 * x1 + A) * pow(2 * y1, -1, P) % P
    else:
        lam = (y2 - y1) * pow(x2 - x1, -1, P) % P
    x3 = (lam * lam - x1 - x2) % P
    return (x3, (lam * (x1 - x3) - y1) % P)


def neg(p):
    return (p[0], (-p[1]) % P)


def mul(k, p):
    r = None
    while k:
        if k & 1:
            r = add(r, p)
        p = add(p, p)
        k >>= 1
    return r


def mul_g(k):
    n = ec.derive_private_key(k, ec.SECP256R1()).public_key().public_numbers()
    return (n.x, n.y)


def enc(p):
    return b"\x04" + p[0].to_bytes(32, "big") + p[1].to_bytes(32, "big")


def dec(b):
    assert len(b) == 65 and b[0] == 4
    p = (int.from_bytes(b[1:33], "big"), int.from_bytes(b[33:], "big"))
    assert (p[1] * p[1] - (p[0] ** 3 + A * p[0] + B)) % P == 0
    return p


def derive(s):
    ws = PBKDF2HMAC(hashes.SHA256(), 80, bytes.fromhex(s["salt"]), s["iterations"]).derive(s["code"].encode())
    # Cross-check of the library against the standard library.
    assert ws == hashlib.pbkdf2_hmac("sha256", s["code"].encode(), bytes.fromhex(s["salt"]), s["iterations"], 80)
    w0 = int.from_bytes(ws[:40], "big") % N_ORDER
    w1 = int.from_bytes(ws[40:], "big") % N_ORDER
    return w0, w1


def lp(b):
    return struct.pack("<Q", len(b)) + b


def main():
    cmd, s = sys.argv[1], json.loads(sys.argv[2])
    w0, w1 = derive(s)
    M, Nn = decompress(M_HEX), decompress(N_HEX)
    if cmd == "derive":
        L = mul_g(w1)
        assert L == mul(w1, (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
                              0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5))
        print(json.dumps({"w0": w0.to_bytes(32, "big").hex(), "w1": w1.to_bytes(32, "big").hex(),
                          "L": enc(L).hex()}))
        return
    x = int(s["x"], 16) if "x" in s else secrets.randbelow(N_ORDER - 1) + 1
    X = add(mul_g(x), mul(w0, M))
    if cmd == "share":
        print(json.dumps({"x": "%064x" % x, "X": enc(X).hex()}))
        return
    context = s["label"].encode() + s["id"].encode() + bytes.fromhex(s["salt"]) + struct.pack("<I", s["iterations"])
    chash = hashlib.sha256(context).digest()
    Y = dec(bytes.fromhex(s["Y"]))
    T = add(Y, neg(mul(w0, Nn)))
    Z, V = mul(x, T), mul(w1, T)
    tt = lp(chash) + lp(b"") + lp(b"") + lp(enc(M)) + lp(enc(Nn)) + lp(enc(X)) + lp(enc(Y)) + lp(enc(Z)) + \
        lp(enc(V)) + lp(w0.to_bytes(32, "big"))
    h = hashlib.sha256(tt).digest()
    ka, ke = h[:16], h[16:]
    kc = HKDF(hashes.SHA256(), 32, None, b"ConfirmationKeys").derive(ka)
    ca = hmac.new(kc[:16], enc(Y), hashlib.sha256).digest()
    cb = hmac.new(kc[16:], enc(X), hashlib.sha256).digest()
    key = HKDF(hashes.SHA256(), 32, chash, s["info"].encode()).derive(ke)
    print(json.dumps({"ok": hmac.compare_digest(cb, bytes.fromhex(s["cB"])), "cA": ca.hex(), "key": key.hex(),
                      "context": chash.hex()}))


if __name__ == "__main__":
    main()
