#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/. The files are kept in the tree; run
this again only to change them. Manifests are signed with the openssl command-line
tool under the fixed key that fuzz_manifest verifies with."""

import base64
import json
import os
import pathlib
import plistlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"

# RFC 8032 section 7.1, test 1: a published key, so nobody mistakes it for a real one.
# fuzz_manifest.cc holds the same seed.
SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")
NOW = 1_800_000_000  # the verification time of fuzz_manifest
HOST = "updates.kavex.test"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def sign(message: bytes) -> bytes:
    with tempfile.TemporaryDirectory() as folder:
        key = pathlib.Path(folder) / "key.der"
        text = pathlib.Path(folder) / "message"
        key.write_bytes(PKCS8_PREFIX + SEED)
        text.write_bytes(message)
        return subprocess.run(
            ["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", str(key), "-in", str(text)],
            check=True, capture_output=True).stdout


def payload(**changes) -> dict:
    document = {
        "schemaVersion": 1,
        "kind": "kavex-update",
        "aud": "kavex-desktop-update",
        "version": "1.2.3",
        "build": 42,
        "platform": "darwin",
        "architecture": "arm64",
        "url": f"https://{HOST}/downloads/Kavex-1.2.3.dmg",
        "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "size": 104857600,
        "publishedAt": NOW - 10_000,
        "expiresAt": NOW + 10_000_000,
        "notes": "Исправления и улучшения.",
    }
    document.update(changes)
    return document


def manifest(document_text: str, signature_first: bool = False, indent: bool = False) -> bytes:
    payload_text = b64url(document_text.encode())
    signature_text = b64url(sign(payload_text.encode()))
    members = [("payload", payload_text), ("signature", signature_text)]
    if signature_first:
        members.reverse()
    return json.dumps(dict(members), indent=2 if indent else None).encode()


def write(target: str, name: str, content: bytes) -> None:
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(content)


def manifests() -> None:
    valid = json.dumps(payload(), ensure_ascii=False)
    write("fuzz_manifest", "valid.json", manifest(valid))
    write("fuzz_manifest", "valid-reordered.json", manifest(valid, signature_first=True, indent=True))
    write("fuzz_manifest", "expired.json", manifest(json.dumps(payload(expiresAt=NOW))))
    tampered = bytearray(manifest(valid))
    tampered[20] ^= 0x01
    write("fuzz_manifest", "tampered.json", bytes(tampered))
    write("fuzz_manifest", "not-an-object.json", b'["payload","signature"]')

    # An input that begins with "P" is a payload document that the target signs itself.
    payloads = {
        "payload-valid": json.dumps(payload(), ensure_ascii=False),
        "payload-edges": json.dumps(payload(
            schemaVersion=1.0, version="999999.0.1", build=999_999_999, size=2_147_483_648,
            url=f"https://{HOST}/downloads/Kavex-a.B_9-z.dmg", publishedAt=NOW + 300,
            expiresAt=NOW + 300 + 31_622_400, notes="\U0001F600" * 4000), ensure_ascii=False),
        "payload-duplicate": '{"build":1,' + json.dumps(payload())[1:],
        "payload-port": json.dumps(payload(url=f"https://{HOST}:443/downloads/Kavex-1.dmg")),
        "payload-query": json.dumps(payload(url=f"https://user:pw@{HOST}/downloads/Kavex-1.dmg?#")),
        "payload-types": json.dumps(payload(build="42", schemaVersion=True, notes=None)),
        "payload-array": json.dumps([payload()]),
    }
    for name, text in payloads.items():
        write("fuzz_manifest", name, b"P" + text.encode())


def base64_texts() -> None:
    texts = {
        "abc": "YWJj", "fbff": "-_8", "fbff-noncanonical": "-_9", "standard": "SGVsbG8sIHdvcmxkIQ==",
        "standard-one": "+/8=", "url-long": b64url(bytes(range(256))), "padded": "YWJj=",
        "space": "YW Jj", "five": "YWJjZ",
    }
    for name, text in texts.items():
        write("fuzz_base64url", name, text.encode())


def urls() -> None:
    texts = {
        "image": f"https://{HOST}/downloads/Kavex-1.2.3.dmg",
        "everything": f"https://user:pw@{HOST}:8443/a/../b/%20c?x=1&y=2#frag",
        "empty-parts": f"HTTPS://{HOST}:/?#",
        "ipv6": "https://[2001:db8::1]:443/downloads/Kavex-1.dmg",
        "no-authority": "mailto:someone@example.test",
        "bad-percent": f"https://{HOST}/%zz",
        "two-at": "https://a@b@c/",
    }
    for name, text in texts.items():
        write("fuzz_url", name, text.encode())


def info(**changes) -> dict:
    document = {
        "CFBundleIdentifier": "local.veilstride.mac",
        "CFBundleShortVersionString": "1.2.3",
        "CFBundleVersion": "42",
        "CFBundleExecutable": "Veilstride",
        "LSMinimumSystemVersion": "12.0",
    }
    document.update(changes)
    return document


def property_lists() -> None:
    write("fuzz_plist", "info.xml", plistlib.dumps(info(), fmt=plistlib.FMT_XML))
    write("fuzz_plist", "info.bplist", plistlib.dumps(info(), fmt=plistlib.FMT_BINARY))
    write("fuzz_plist", "integer-build.bplist",
          plistlib.dumps(info(CFBundleVersion=42, Extra=[1.5, True, b"\x00\x01", {"k": "v"}]),
                         fmt=plistlib.FMT_BINARY))
    write("fuzz_plist", "array.xml", plistlib.dumps([info()], fmt=plistlib.FMT_XML))
    # Exactly as many containers as the parser's caller admits: the dictionary and 1023 arrays.
    nested: list = []
    for _ in range(1022):
        nested = [nested]
    sys.setrecursionlimit(20_000)  # plistlib writes containers recursively
    write("fuzz_plist", "nested.bplist", plistlib.dumps(info(Nested=nested), fmt=plistlib.FMT_BINARY))
    xml = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>local.veilstride.mac</string>"
           "<key>CFBundleShortVersionString</key><string>1.2.3</string>"
           "<key>CFBundleVersion</key><string>42</string><key>Nested</key>"
           + "<array>" * 300 + "</array>" * 300 + "</dict></plist>\n")
    write("fuzz_plist", "nested.xml", xml.encode())


def main() -> None:
    manifests()
    base64_texts()
    urls()
    property_lists()


if __name__ == "__main__":
    os.umask(0o022)
    main()
