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

    # Delta manifests for the release above made from the installed 1.2.2 (41), as
    # fuzz_manifest verifies them.
    deltas = {
        "delta-valid": delta_payload(),
        "delta-another-base": delta_payload(baseBuild=40),
        "delta-another-release": delta_payload(sha256="0" * 64),
        "delta-larger-patch": delta_payload(patchSize=104857601),
        "delta-image-address": delta_payload(patchUrl=f"https://{HOST}/downloads/Kavex-1.2.3.dmg"),
        "delta-as-release": dict(delta_payload(), kind="kavex-update"),
    }
    for name, document in deltas.items():
        write("fuzz_manifest", name, b"P" + json.dumps(document).encode())
    write("fuzz_manifest", "delta-valid.json", manifest(json.dumps(delta_payload())))


def delta_payload(**changes) -> dict:
    release = payload()
    document = {key: release[key] for key in ("schemaVersion", "kind", "aud", "version", "build", "platform",
                                              "architecture", "url", "sha256", "size")}
    document.update({
        "kind": "kavex-delta",
        "baseVersion": "1.2.2",
        "baseBuild": 41,
        "patchUrl": f"https://{HOST}/downloads/Kavex-1.2.3.from-41.kvxpatch",
        "patchSha256": "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752",
        "patchSize": 1048576,
        "publishedAt": release["publishedAt"],
        "expiresAt": release["expiresAt"],
    })
    document.update(changes)
    return document


def patch_bytes(entries: list, mode: int = 0o755, modified: int = NOW) -> bytes:
    """A patch as install/patch_format.h lays one out: (kind, mode, time, path, more)."""
    def number(value: int, width: int) -> bytes:
        return value.to_bytes(width, "little")

    def text(value: str) -> bytes:
        data = value.encode()
        return number(len(data), 2) + data

    out = b"KVXPATCH" + number(1, 4) + number(mode, 2) + number(modified, 4) + number(len(entries), 4)
    for kind, entry_mode, path, more in entries:
        out += number(kind, 1) + number(entry_mode, 2) + number(modified, 4) + text(path)
        if kind in (2, 3):
            out += text(more)
        elif kind == 4:
            base, size, data, *method = more
            out += text(base) + number(method[0] if method else 1, 1) + number(size, 8) + number(len(data), 8) + data
        elif kind == 5:
            size, data = more
            out += number(size, 8) + number(len(data), 8) + data
    return out


def patches() -> None:
    folder = CORPUS / "fuzz_patch"
    for old in folder.glob("*"):
        old.unlink()
    bundle = [
        (1, 0o755, "Contents", None),
        (3, 0o644, "Contents/Info.plist", "Contents/Info.plist"),
        (1, 0o755, "Contents/MacOS", None),
        (4, 0o755, "Contents/MacOS/Veilstride", ("Contents/MacOS/Veilstride", 1234, b"difference bytes")),
        (4, 0o755, "Contents/MacOS/helper", ("Contents/MacOS/helper", 5678, b"difference bytes", 2)),
        (1, 0o755, "Contents/Resources", None),
        (2, 0, "Contents/Resources/current", "../Info.plist"),
        (5, 0o644, "Contents/Resources/new.txt", (99, b"compressed bytes")),
    ]
    write("fuzz_patch", "bundle", patch_bytes(bundle))
    write("fuzz_patch", "empty", patch_bytes([]))
    write("fuzz_patch", "escape", patch_bytes([(1, 0o755, "Contents", None), (2, 0, "Contents/l", "/tmp"),
                                               (5, 0o644, "Contents/l/x", (1, b"x"))]))


def raw_frame(content: bytes) -> bytes:
    """A zstd frame of one raw block that declares its size (RFC 8878): one segment,
    the size in one byte."""
    assert len(content) < 256
    header = (len(content) << 3 | 1).to_bytes(3, "little")
    return (0xFD2FB528).to_bytes(4, "little") + bytes([0x20, len(content)]) + header + content


def records(*triples) -> bytes:
    return b"".join(n.to_bytes(8, "little", signed=True) for triple in triples for n in triple)


def differences() -> None:
    """Inputs of fuzz_difference: the mode, the base's length and bytes, then by mode."""
    folder = CORPUS / "fuzz_difference"
    for old in folder.glob("*"):
        old.unlink()
    base = b"abcdefgh"
    control = records((4, 2, 2), (2, 2, 0))
    diffs, extra = bytes(6), b"XYZW"
    lengths = len(control).to_bytes(2, "little") + len(diffs).to_bytes(2, "little")
    write("fuzz_difference", "records", bytes([1, len(base)]) + base + lengths + control + diffs + extra)
    write("fuzz_difference", "frames", bytes([0, len(base)]) + base + (10).to_bytes(2, "little") +
          raw_frame(control) + raw_frame(diffs) + raw_frame(extra))
    moved = records((0, 0, 6), (2, 0, -8), (2, 0, 0))
    write("fuzz_difference", "moves", bytes([1, len(base)]) + base + len(moved).to_bytes(2, "little") +
          (4).to_bytes(2, "little") + moved + bytes([1, 1, 1, 1]))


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


def seal_payload(entries: list) -> str:
    return json.dumps({"kind": "kavex-bundle-seal", "entries": entries}, separators=(",", ":"))


def seals() -> None:
    digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
    entries = [
        {"path": "Contents", "type": "directory", "mode": 493},
        {"path": "Contents/Info.plist", "type": "file", "mode": 420, "sha256": digest},
        {"path": "Contents/MacOS", "type": "directory", "mode": 493},
        {"path": "Contents/MacOS/Veilstride", "type": "file", "mode": 493, "sha256": digest},
        {"path": "Contents/Resources/Info.plist", "type": "symlink", "target": "../Info.plist"},
    ]
    write("fuzz_seal", "seal.json", manifest(seal_payload(entries)))
    write("fuzz_seal", "payload-valid", b"P" + seal_payload(entries).encode())
    write("fuzz_seal", "payload-unsorted", b"P" + seal_payload(list(reversed(entries))).encode())
    write("fuzz_seal", "payload-bad-paths", b"P" + seal_payload([
        {"path": "../outside", "type": "file", "mode": 420, "sha256": digest},
        {"path": "Contents/_CodeSignature/CodeResources", "type": "directory", "mode": 493},
        {"path": "Contents/x", "type": "symlink", "target": "/etc/passwd", "mode": 511}]).encode())
    write("fuzz_seal", "payload-duplicate", b'P{"kind":"kavex-bundle-seal","kind":"x","entries":[]}')


def mount_tables() -> None:
    write("fuzz_mount_table", "mountinfo", (
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
        "87 22 0:45 / /tmp/kavex-installer-0A1B/volume ro,nosuid,nodev,relatime shared:40 - fuse.squashfuse "
        "squashfuse ro,user_id=0,group_id=0\n"
        "88 22 0:46 / /tmp/with\\040space\\011tab\\134slash rw - tmpfs tmpfs rw\n").encode())
    write("fuzz_mount_table", "odd", b"1 2 3:4 / /x - t\n1 2 x:y / /y - t\n - \n1 2 3:4 / /z rw -\n")


def process_listings() -> None:
    write("fuzz_process_listing", "idle", (
        "    1 /usr/lib/systemd/systemd /sbin/init\n"
        " 4242 /usr/bin/bash -bash\n").encode())
    write("fuzz_process_listing", "running", (
        " 4242 /home/u/Applications/Kavex.app/Contents/MacOS/Veilstride /home/u/Applications/Kavex.app/Contents/MacOS/Veilstride\n"
        " 4243 - /x/Kavex.app/Contents/Frameworks/Veilstride Framework.framework/Helpers/profile\n").encode())
    write("fuzz_process_listing", "spaces", "\u3000 7\u00a0/opt/Kavex.app/Contents/Resources/runtime/bin/node\u2009\n".encode())


def readable_texts() -> None:
    write("fuzz_readable_text", "russian", "Подпись обновления Kavex не прошла проверку.".encode())
    write("fuzz_readable_text", "parse-error", ("[json.exception.parse_error.101] parse error at line 1, column 1: "
                                                "syntax error while parsing value - invalid literal; last read: '<'").encode())
    write("fuzz_readable_text", "bytes", b"\xff\xc2\x85\xe2\x82z\xed\xa0\x80\xf4\x90\x80\x80\x1b[2J\t\r\n\x7f")
    write("fuzz_readable_text", "long", ("строка\n" * 100).encode())


def main() -> None:
    manifests()
    patches()
    differences()
    base64_texts()
    urls()
    property_lists()
    seals()
    mount_tables()
    process_listings()
    readable_texts()


if __name__ == "__main__":
    os.umask(0o022)
    main()
