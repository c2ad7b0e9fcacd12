#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

A handful of small valid and invalid inputs each; libFuzzer grows from
them. Run again after changing it; the files are committed.
"""
import base64
import gzip
import hashlib
import json
import os
import shutil
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def b64(data):
    return base64.b64encode(data).decode()


def gzip_c(data):
    """A real gzip stream, as the gzip tool writes it."""
    return subprocess.run(["gzip", "-c", "-n"], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def zlib_gzip(data, level=6):
    z = zlib.compressobj(level, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return z.compress(data) + z.flush()


# ---- relay answers: first byte picks the record (see relay_answer.cpp) ------

identity = {"vrel_name": "alice", "public_key": b64(bytes(range(32))),
            "key_id": "k_" + "A" * 22, "created_at": "2024-05-01T10:00:00Z", "active": True}
entitlement = {"account_id": "acct_abc", "plan": "free", "valid_from": "2024-01-01T00:00:00Z",
               "valid_through": "2025-01-01T00:00:00Z", "max_vrel_names": 1,
               "max_file_size_bytes": 1 << 30, "annual_transfer_bytes": 10 << 30,
               "transfer_used_bytes": 12345, "network_class": "standard", "active": True}
payload = {"compression": "gzip", "encryption": "aes-256-gcm", "original_size": 11,
           "stored_size": 40, "nonce": b64(bytes(12)), "cipher_text": b64(bytes(range(40)))}
wrapped = {"method": "x25519-aes-256-gcm", "nonce": b64(bytes(12)), "cipher_text": b64(bytes(48))}
envelope = {"version": "1", "transfer_id": "t_123", "type": "message", "sender": "alice",
            "recipient": "bob", "created_at": "2024-05-01T10:00:00Z",
            "expires_at": "2024-05-08T10:00:00Z", "message": payload,
            "files": [dict(file_name="report.txt", **payload)],
            "wrapped_transfer_key": wrapped, "sender_key_id": "k_s", "recipient_key_id": "k_r",
            "signature": b64(bytes(64))}
records = [
    identity,
    entitlement,
    {"account_credential": "cred_xyz", "entitlement": entitlement, "identity": identity},
    {"identity": identity},
    {"transfer_id": "t_1", "accepted_at": "2024-05-01T10:00:00Z",
     "expires_at": "2024-05-08T10:00:00Z", "stored_bytes": 100,
     "annual_transfer_used_bytes": 100, "annual_transfer_remaining_bytes": 900},
    [{"transfer_id": "t_1", "type": "files", "sender": "alice", "recipient": "bob",
      "created_at": "2024-05-01T10:00:00Z", "expires_at": "2024-05-08T10:00:00Z",
      "file_count": 2, "size_bytes": 4096, "has_message": False}],
    envelope,
    {"transfer_id": "t_1", "status": "open", "resuming": True},
    {"transfer_id": "t_1", "file_id": "f_1", "chunk_number": 3, "stored_bytes": 4096},
    {"transfer_id": "t_1", "status": "open",
     "files": [{"file_id": "f_1", "chunk_count": 4, "received_chunks": 2,
                "received_bytes": 8192, "received_ranges": [{"first": 0, "last": 1}]}]},
    {"transfer_id": "t_1", "status": "complete", "stored_bytes": 10, "original_bytes": 20},
    dict(transfer_id="t_1", file_id="f_1", chunk_number=0, **payload),
    {"transfer_id": "t_1", "version": "1", "sender": "alice", "recipient": "bob",
     "sender_key_id": "k_s", "recipient_key_id": "k_r", "wrapped_transfer_key": wrapped,
     "original_bytes": 20, "stored_bytes": 10, "created_at": "2024-05-01T10:00:00Z",
     "expires_at": "2024-05-08T10:00:00Z",
     "files": [{"file_id": "f_1", "file_name": "a.bin", "original_size": 20, "chunk_size": 16,
                "chunk_count": 2, "sha256": hashlib.sha256(b"x").hexdigest()}]},
    {"transfer_id": "t_1", "status": "acknowledged"},
    [{"transfer_id": "t_1", "sender": "alice", "type": "stream", "file_count": 1,
      "size_bytes": 20, "created_at": "2024-05-01T10:00:00Z",
      "expires_at": "2024-05-08T10:00:00Z"}],
    {"code": "not_found", "message": "no such transfer"},
]
for i, rec in enumerate(records):
    text = json.dumps(rec, separators=(",", ":"))
    write("relay_answer", f"record_{i:02d}", bytes([i]) + text.encode())
# The client's fallback road: a value followed by more text.
write("relay_answer", "trailing_text", bytes([15]) + b'{"code":"x","message":"y"}\n<html>')
write("relay_answer", "two_values", bytes([16]) + b'{"a":1} {"b":2}')
write("relay_answer", "wrong_type", bytes([0]) + b'{"vrel_name":5,"active":"yes"}')
write("relay_answer", "bad_base64", bytes([0]) + b'{"public_key":"@@@="}')
write("relay_answer", "not_json", bytes([6]) + b"<html>502 Bad Gateway</html>")
write("relay_answer", "null", bytes([5]) + b"null")
write("relay_answer", "big_number", bytes([1]) + b'{"max_vrel_names":1e400,"plan":"\\ud800"}')

# ---- base64 -------------------------------------------------------------------

for name, data in [("empty", b""), ("one", b"f"), ("two", b"fo"), ("three", b"foo"),
                   ("binary_48", bytes(range(0, 256, 5))[:48]),
                   ("binary_100", hashlib.sha512(b"a").digest() + hashlib.sha256(b"b").digest()
                    + bytes(4))]:
    write("base64", f"valid_{name}", b64(data))
write("base64", "noncanonical", "Zm9=")
write("base64", "url_alphabet", "-_-_")
write("base64", "bad_padding", "Zg=A")
write("base64", "short", "Zm9vY")
write("base64", "space", "Zm9v Zm9v")

# ---- quoted strings -----------------------------------------------------------

for i, text in enumerate([
        '"hello"', '"tab\\there\\n"', '"\\x1b[31m"', '"\\u00a0\\U0001f600"', '"caf\u00e9"',
        "`raw \\n`", "'x'", "'\\''", '"unterminated', '"bad \\q escape"', '"\\777"',
        '"ok" trailing', b'\xff\xfe plain bytes', '"\\xff\\x00"']):
    write("quote", f"seed_{i:02d}", text)

# ---- configuration and profile files -----------------------------------------

write("config", "default", """# Vrel client configuration
#
# This file contains non-sensitive application settings.
# Sensitive account credentials and identity keys are stored separately.

[server]
url = "https://relay.vrel.example"

download_dir = "/home/alice/Downloads/Vrel"
free_server = "relay.vrel.example"
paid_server = "relay.vrel.example"
""")
write("config", "unquoted_crlf", "url = http://127.0.0.1:8080\r\ndownload_dir = /tmp/x\r\n")
write("config", "escapes", 'download_dir = "/tmp/with\\ttab\\u00e9"\nfree_server=`raw`\n')
write("config", "bad_quote", 'url = "https://x\n')
write("config", "half_quote", "url = https://x\"\n")
write("config", "no_newline", "paid_server = p")
write("config", "long_line", "url = " + "a" * 70000 + "\n")

write("profile", "default", """# Vrel client profile
#
# Per-user settings for this Vrel installation/profile.

default_vrel_name = "alice"
""")
write("profile", "unquoted", "default_vrel_name = bob\n")
write("profile", "escaped", 'default_vrel_name = "a\\u00e9\\x01"\r\n# comment\n')
write("profile", "twice", 'default_vrel_name = "a"\ndefault_vrel_name = "b"')
write("profile", "garbage", "\x00\xff = = \"\n[section]\n")

# ---- gzip ---------------------------------------------------------------------

text = b"the relay stores ciphertext, wrapped keys and sizes; " * 20
write("gzip", "gzip_c_text", gzip_c(text))
write("gzip", "gzip_c_empty", gzip_c(b""))
write("gzip", "gzip_c_binary", gzip_c(bytes(range(256))))
with_name = subprocess.run(["gzip", "-c"], input=b"named", stdout=subprocess.PIPE,
                           check=True).stdout  # FNAME is empty on a pipe; mtime set
write("gzip", "gzip_mtime", with_name)
write("gzip", "two_members", gzip_c(b"first ") + gzip_c(b"second"))
write("gzip", "level9", zlib_gzip(text, 9))
write("gzip", "stored", zlib_gzip(bytes(range(200)), 0))
# A header carrying FEXTRA, FNAME, FCOMMENT and FHCRC.
hdr = bytearray(b"\x1f\x8b\x08\x1c\x00\x00\x00\x00\x00\x03")
hdr += struct.pack("<H", 4) + b"AB\x00\x00" + b"name.txt\x00" + b"comment\x00"
hdr[3] |= 0x02
hdr += struct.pack("<H", zlib.crc32(bytes(hdr)) & 0xFFFF)
body = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)
raw = body.compress(b"with header fields") + body.flush()
write("gzip", "header_fields",
      bytes(hdr) + raw + struct.pack("<II", zlib.crc32(b"with header fields"), 18))
bad = bytearray(gzip_c(text))
bad[3] |= 0x20
write("gzip", "reserved_flag", bytes(bad))
write("gzip", "truncated", gzip_c(text)[:30])
write("gzip", "trailing", gzip_c(b"abc") + b"xyz")
write("gzip", "not_gzip", b"plain text, not gzip")

# ---- payload restore (layout in payload.cpp) ---------------------------------

def payload_seed(flags, original_size, aad, body):
    return bytes([flags]) + struct.pack("<q", original_size) + bytes([len(aad)]) + aad + body

small = b"hello, vrel"
write("payload", "sealed_gzip", payload_seed(0b001, len(text), b"t_1|f_1|0", gzip_c(text)))
write("payload", "sealed_none", payload_seed(0b011, len(small), b"t_1|message", small))
write("payload", "sealed_wrong_size", payload_seed(0b011, len(small) + 1, b"", small))
write("payload", "sealed_negative_size", payload_seed(0b001, -1, b"", gzip_c(small)))
write("payload", "sealed_bomb", payload_seed(0b001, 1 << 40, b"", gzip_c(bytes(100000))))
write("payload", "sealed_unknown_method", payload_seed(0b101, len(small), b"", small))
write("payload", "wrong_encryption", payload_seed(0b1001, len(small), b"", small))
write("payload", "raw_forged", payload_seed(0b000, 5, b"aad", bytes(12) + bytes(40)))
write("payload", "raw_short_nonce", payload_seed(0b000, 5, b"", bytes(7)))

# ---- manifest check (layout in manifest.cpp) ----------------------------------
# Seeds signed under the target's fixed key (32 bytes of 0x5a), with the
# encoding of transfer/manifest_signature.h, so the matching road is taken.

import hmac  # noqa: E402


def hkdf_sha256(secret, info, length):
    prk = hmac.new(bytes(32), secret, hashlib.sha256).digest()
    out, block, n = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([n]), hashlib.sha256).digest()
        out, n = out + block, n + 1
    return out[:length]


def item(b):
    return struct.pack(">Q", len(b)) + b


def integer(v):
    return item(struct.pack(">q", v))


def manifest_payload(p):
    return (item(p["compression"].encode()) + item(p["encryption"].encode())
            + integer(p["original_size"]) + integer(p["stored_size"])
            + item(base64.b64decode(p["nonce"])))


def envelope_manifest(e):
    m = item(b"vrel envelope manifest v1")
    for k in ("version", "transfer_id", "type", "sender", "recipient", "sender_key_id",
              "recipient_key_id"):
        m += item(e.get(k, "").encode())
    m += item(b"\x01" if "message" in e else b"\x00")
    if "message" in e:
        m += manifest_payload(e["message"])
    m += integer(len(e.get("files", [])))
    for f in e.get("files", []):
        m += item(f["file_name"].encode()) + manifest_payload(f)
    return m


def stream_manifest(s):
    m = item(b"vrel stream manifest v1")
    for k in ("transfer_id", "sender", "recipient", "sender_key_id", "recipient_key_id"):
        m += item(s.get(k, "").encode())
    m += integer(len(s["files"]))
    for f in s["files"]:
        m += item(f["file_id"].encode()) + item(f["file_name"].encode())
        m += integer(f["original_size"]) + integer(f["chunk_size"]) + integer(f["chunk_count"])
        m += item(f["sha256"].encode())
    return m


def tag(manifest):
    key = hkdf_sha256(bytes([0x5a]) * 32, b"vrel manifest signature key v1", 32)
    return hmac.new(key, manifest, hashlib.sha256).digest()


def manifest_seed(kind, record):
    return bytes([kind]) + json.dumps(record, separators=(",", ":")).encode()


signed_env = dict(envelope, type="mixed")
signed_env["signature"] = b64(tag(envelope_manifest(signed_env)))
write("manifest", "envelope_signed", manifest_seed(0, signed_env))
write("manifest", "envelope_unsigned", manifest_seed(0, {k: v for k, v in signed_env.items()
                                                         if k != "signature"}))
renamed = json.loads(json.dumps(signed_env))
renamed["files"][0]["file_name"] = "report.txt.desktop"
write("manifest", "envelope_renamed", manifest_seed(0, renamed))
write("manifest", "envelope_no_files", manifest_seed(0, dict(signed_env, files=[])))
stream = dict(records[12])
stream["files"] = stream["files"] + [dict(stream["files"][0], file_id="f_2", file_name="")]
stream["manifest_signature"] = b64(tag(stream_manifest(stream)))
write("manifest", "stream_signed", manifest_seed(1, stream))
write("manifest", "stream_dropped_file", manifest_seed(1, dict(stream, files=stream["files"][:1])))
write("manifest", "stream_short_signature", manifest_seed(1, dict(stream,
                                                                  manifest_signature=b64(b"x"))))
write("manifest", "not_json", manifest_seed(1, "x")[:1] + b"{\"files\":[")
