#!/usr/bin/python3
"""Builds a content bundle for the tests, independently of the program.

  makebundle.py RECIPE.json

RECIPE: {"out": archive path, "manifest": object (its "files" is filled here),
       "entries": [{"name", "src", "list": true, "listAs": name, "sha256": text}],
       "cpk": publisher record file or null, "key": publisher PEM for the
       signature or null (no signature.bin), "signKey": PEM that signs instead,
       "tamper": true to change one manifest byte after signing,
       "raw": [{"name", "src"}] extra entries added as they are}
The manifest signature is RSA PKCS#1 v1.5 over the bare SHA-256 of the
manifest bytes, made by openssl pkeyutl.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import zipfile

recipe = json.load(open(sys.argv[1]))
manifest = dict(recipe.get("manifest", {}))
files = list(manifest.get("files", []))
for e in recipe.get("entries", []):
    data = open(e["src"], "rb").read()
    if e.get("list", True):
        files.append({"path": e.get("listAs", e["name"]),
                      "sha256": e.get("sha256", hashlib.sha256(data).hexdigest())})
if "files" not in recipe.get("drop", []):
    manifest["files"] = files
mbytes = json.dumps(manifest, indent=1).encode()

sig = None
key = recipe.get("signKey") or recipe.get("key")
if key:
    with tempfile.TemporaryDirectory() as d:
        dg = os.path.join(d, "digest")
        open(dg, "wb").write(hashlib.sha256(mbytes).digest())
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-in", dg],
                             check=True, capture_output=True).stdout
if recipe.get("tamper"):
    i = mbytes.index(b'"name"') + 9
    mbytes = mbytes[:i] + bytes([mbytes[i] ^ 1]) + mbytes[i + 1:]

with zipfile.ZipFile(recipe["out"], "w", zipfile.ZIP_DEFLATED) as z:
    if recipe.get("cpk"):
        z.writestr("publickey.cpk", open(recipe["cpk"], "rb").read())
    z.writestr("manifest.json", mbytes)
    if sig is not None:
        z.writestr("signature.bin", sig)
    for e in recipe.get("entries", []):
        z.writestr(e["name"], open(e["src"], "rb").read())
    for e in recipe.get("raw", []):
        z.writestr(e["name"], open(e["src"], "rb").read())
    for d in recipe.get("dirs", []):
        z.writestr(zipfile.ZipInfo(d), b"")
print(hashlib.sha256(mbytes).hexdigest())
