#!/usr/bin/python3
"""Independent writer of share grants and revocations, for the tests.

Written from the record layouts alone; it shares no code with the program.
Integers little-endian, a uuid is its 16 bytes. The signature is RSA PKCS#1
v1.5 over the bare SHA-256 of label + the signed bytes, made by
"openssl pkeyutl -sign" (no DigestInfo).

  share_records.py grant DESC.json     -> hex of the 416-byte grant
  share_records.py revoke DESC.json    -> hex of the 302-byte revocation
  share_records.py transfer DESC.json  -> hex of the owner key rotation record
  share_records.py selfsig KEY HEX     -> hex of the signature over the bytes

DESC members: key (signing key file, PKCS#1 DER or PEM), grant_id, device,
recipient (uuid texts; recipient may be ""), mail, pin (hex, 16 bytes),
scope, issued, expires, epoch, sig_type (1 or 2, default 2), bad_sig; for a
transfer: second, new_owner, mail, blob (hex of the new key record).
mail_tail: hex of bytes that follow the mail's terminating NUL inside its
65-byte field (signed like the rest); reserved: hex of a grant's last 5 bytes.
"""
import hashlib
import json
import struct
import subprocess
import sys
import uuid

GRANT_LABEL = b"TUVO-SHARE-GRNT"
REVOKE_LABEL = b"TUVO-SHARE-RVOKE"
TRANSFER_LABEL = b"TUVO-OWNER-XFR"


def u16(text):
    return uuid.UUID(text).bytes if text else bytes(16)


def sign(key, data):
    form = "PEM" if key.endswith(".pem") else "DER"
    digest = hashlib.sha256(data).digest()
    return subprocess.run(["openssl", "pkeyutl", "-sign", "-keyform", form, "-inkey", key],
                          input=digest, capture_output=True, check=True).stdout


def signature_field(d, body):
    sig = sign(d["key"], body)
    if d.get("bad_sig"):
        sig = bytes([sig[0] ^ 1]) + sig[1:]
    return sig + bytes(256 - len(sig))


def mail_field(d):
    mail = d.get("mail", "").encode()
    tail = bytes.fromhex(d.get("mail_tail", ""))
    field = mail + (b"\0" + tail if tail else b"")
    assert len(field) <= 65
    return field + bytes(65 - len(field))


def grant(d):
    head = (bytes([1]) + u16(d["grant_id"]) + struct.pack("<I", d.get("epoch", 0)) + u16(d["device"]) +
            u16(d.get("recipient", "")) + mail_field(d) +
            bytes.fromhex(d.get("pin", "00" * 16)) + struct.pack("<I", d.get("scope", 1)) +
            struct.pack("<Q", d.get("issued", 0)) + struct.pack("<Q", d.get("expires", 0)))
    assert len(head) == 154
    sig_type = d.get("sig_type", 2)
    reserved = bytes.fromhex(d.get("reserved", "00" * 5))
    assert len(reserved) == 5
    rec = head + bytes([sig_type]) + signature_field(d, GRANT_LABEL + head) + reserved
    assert len(rec) == 416
    return rec


def revoke(d):
    head = (bytes([1]) + u16(d["device"]) + u16(d.get("grant_id", "")) + struct.pack("<I", d.get("epoch", 0)) +
            struct.pack("<Q", d.get("issued", 0)))
    assert len(head) == 45
    rec = head + bytes([d.get("sig_type", 2)]) + signature_field(d, REVOKE_LABEL + head)
    assert len(rec) == 302
    return rec


def transfer(d):
    blob = bytes.fromhex(d.get("blob", ""))
    head = (bytes([1]) + u16(d["device"]) + u16(d.get("second", "")) + u16(d.get("new_owner", "")) +
            mail_field(d) + struct.pack("<H", len(blob)) + blob + struct.pack("<Q", d.get("issued", 0)) +
            struct.pack("<Q", d.get("expires", 0)))
    assert len(head) == 132 + len(blob)
    rec = head + bytes([d.get("sig_type", 2)]) + signature_field(d, TRANSFER_LABEL + head)
    assert len(rec) == 389 + len(blob)
    return rec


def main():
    cmd = sys.argv[1]
    if cmd == "grant":
        print(grant(json.loads(sys.argv[2])).hex())
    elif cmd == "revoke":
        print(revoke(json.loads(sys.argv[2])).hex())
    elif cmd == "transfer":
        print(transfer(json.loads(sys.argv[2])).hex())
    elif cmd == "selfsig":
        print(sign(sys.argv[2], bytes.fromhex(sys.argv[3])).hex())
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
