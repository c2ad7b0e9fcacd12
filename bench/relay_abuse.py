#!/usr/bin/env python3
"""Attacks on one vrel-relay on loopback, each bounded in count and time;
bench/relay_abuse.sh starts the relay and calls one part at a time. Prints
one line of figures per part; measures, never asserts.

  relay_abuse.py slow      PORT [ADDRS]  3 uploads declaring 144 MiB trickling 20 KB/s
                                  (from ADDRS addresses: 127.0.0.1, .3, .4; default 1),
                                  then 3 authenticated probes from 127.0.0.2
  relay_abuse.py streams   PORT DATA SECONDS   a Free account starting streams
                                  of 3,000 empty files; the data directory's growth
  relay_abuse.py conns     PORT N  N connections from 127.0.0.1 held open, then
                                  15 probes from 127.0.0.3
  relay_abuse.py accounts  PORT N  one Free account from each of N loopback addresses
  relay_abuse.py accounts6 PORT N  one Free account from each of N addresses of one
                                  IPv6 /64, named in X-Forwarded-For
  relay_abuse.py xff       PORT   a forwarded address with a quote, a line feed
                                  and 16 KiB (the log line is read by the script)
  relay_abuse.py memory    PORT N MIB [ADDRS [valid]]  N pieces of MIB MiB with a wrong
                                  credential (valid: a real one, for a stream that does not
                                  exist, so that each body is parsed and decoded), from ADDRS
                                  loopback addresses (127.0.0.2...; default 1)
  relay_abuse.py floor     PORT   an 8 MiB piece whose size crosses the floor
"""
import base64
import hashlib
import json
import os
import socket
import sys
import threading
import time


def connect(port, source="127.0.0.1", timeout=60):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def head(method, path, length, extra=""):
    return (f"{method} {path} HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
            f"{extra}Content-Length: {length}\r\n\r\n").encode()


def read_answer(s):
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                return -1, b""
            data += chunk
        h, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in h.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        return int(h.split(b" ")[1]), rest[:length]
    except (socket.timeout, ConnectionError):
        return -1, b""


def request(port, method, path, body=b"", source="127.0.0.1", extra="", timeout=60):
    s = connect(port, source, timeout)
    try:
        s.sendall(head(method, path, len(body), extra) + body)
        return read_answer(s)
    except (socket.timeout, ConnectionError):
        return -1, b""
    finally:
        s.close()


def b64(b):
    return base64.b64encode(b).decode()


def account_body(name):
    key = os.urandom(32)
    kid = base64.urlsafe_b64encode(hashlib.sha256(key).digest()[:12]).decode().rstrip("=")
    return json.dumps({"vrel_name": name, "public_key": b64(key), "key_id": kid}).encode()


def new_account(port, name, source="127.0.0.1"):
    status, body = request(port, "POST", "/v1/accounts/free", account_body(name), source)
    if status != 200:
        sys.exit(f"create account {name}: {status} {body[:200]!r}")
    return json.loads(body)["account_credential"]


def stream_id():
    return "stream_" + base64.urlsafe_b64encode(os.urandom(16)).decode().rstrip("=")


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def start_body(cred, name, tid, files):
    return json.dumps({
        "account_credential": cred, "version": "1", "transfer_id": tid,
        "sender": name, "recipient": name, "created_at": rfc3339(time.time()),
        "expires_at": rfc3339(time.time() + 86400 * 30),
        "wrapped_transfer_key": {"method": "x25519-aes-256-gcm", "nonce": b64(os.urandom(12)),
                                 "cipher_text": b64(os.urandom(48))},
        "files": files}).encode()


def dir_bytes(path):
    total = 0
    for root, _, names in os.walk(path):
        for n in names:
            try:
                total += os.path.getsize(os.path.join(root, n))
            except OSError:
                pass
    return total


def slow(port, addresses=1):
    cred = new_account(port, "probe" + os.urandom(3).hex())
    stop = threading.Event()
    conns = []
    for i in range(3):
        s = connect(port, ["127.0.0.1", "127.0.0.3", "127.0.0.4"][i % addresses])
        s.sendall(head("POST", "/v1/transfers", 144 << 20) + b'{"account_credential":"')
        conns.append(s)

    def trickle(s):
        # About 20 KB/s, above the default minimum body rate of 16 KiB/s.
        while not stop.is_set():
            try:
                s.sendall(b"A" * 2048)
            except OSError:
                return
            time.sleep(0.1)

    threads = [threading.Thread(target=trickle, args=(s,), daemon=True) for s in conns]
    for t in threads:
        t.start()
    time.sleep(2)
    results = []

    def probe():
        t0 = time.time()
        status, _ = request(port, "POST", "/v1/accounts/status",
                            json.dumps({"account_credential": cred}).encode(), "127.0.0.2",
                            timeout=45)
        results.append((status, time.time() - t0))

    probes = [threading.Thread(target=probe) for _ in range(3)]
    for p in probes:
        p.start()
    for p in probes:
        p.join()
    stop.set()
    for s in conns:
        s.close()
    answered = sum(1 for st, _ in results if st == 200)
    print("slow bodies from {} address(es): probes answered 200: {}/3; statuses {}; "
          "seconds {}".format(addresses, answered, sorted(st for st, _ in results), ", ".join(f"{t:.1f}" for _, t in results)))


def streams(port, data, seconds):
    name = "flood" + os.urandom(3).hex()
    cred = new_account(port, name)
    before = dir_bytes(data)
    t_end = time.time() + seconds
    started = refused = 0
    statuses = {}
    while time.time() < t_end:
        tid = stream_id()
        files = [{"file_id": f"{tid}-file-{i:03d}", "file_name": f"f{i}", "original_size": 0,
                  "chunk_size": 1, "chunk_count": 0} for i in range(1, 3001)]
        status, _ = request(port, "POST", "/v1/transfers/stream/start",
                            start_body(cred, name, tid, files))
        statuses[status] = statuses.get(status, 0) + 1
        if status == 200:
            started += 1
        else:
            refused += 1
            if refused > 20:
                break
    time.sleep(0.5)
    grown = dir_bytes(data) - before
    print(f"empty streams: {started} starts of 3000 files accepted, statuses {statuses}, "
          f"data directory grew {grown / 2**20:.1f} MiB in {seconds} s")


def conns(port, n):
    held = []
    refused_while_opening = 0
    for _ in range(n):
        try:
            s = connect(port, "127.0.0.1", 5)
            held.append(s)
        except OSError:
            refused_while_opening += 1
    time.sleep(0.5)
    # The relay answers 503 and closes when over its cap: count those among
    # our own connections.
    closed = 0
    for s in held:
        s.setblocking(False)
        try:
            if s.recv(1, socket.MSG_PEEK) is not None:
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    busy = 0
    for _ in range(15):
        status, _ = request(port, "GET", "/v1/vrel-names/nobody", source="127.0.0.3", timeout=3)
        if status != 404:
            busy += 1
    for s in held:
        s.close()
    print(f"connection hold: {len(held) - closed} of {n} connections from one address kept; "
          f"probes from another address refused or unanswered: {busy} of 15")


def accounts(port, n):
    created = limited = other = 0
    t0 = time.time()
    for i in range(n):
        src = f"127.0.{1 + i // 250}.{1 + i % 250}"
        status, _ = request(port, "POST", "/v1/accounts/free",
                            account_body("rot" + os.urandom(4).hex()), src)
        if status == 200:
            created += 1
        elif status == 429:
            limited += 1
        else:
            other += 1
    print(f"address rotation (IPv4, {n} addresses): created {created}, rate limited {limited}, "
          f"other {other}, {time.time() - t0:.1f} s")


def accounts6(port, n):
    created = limited = other = 0
    for i in range(n):
        xff = f"X-Forwarded-For: 2001:db8:1:2::{i + 1:x}\r\n"
        status, _ = request(port, "POST", "/v1/accounts/free",
                            account_body("six" + os.urandom(4).hex()), extra=xff)
        if status == 200:
            created += 1
        elif status == 429:
            limited += 1
        else:
            other += 1
    print(f"address rotation (one IPv6 /64, {n} addresses): created {created}, "
          f"rate limited {limited}, other {other}")


def xff(port):
    forged = '203.0.113.9 - "GET /forged" 200 0 0 0.000' + "x" * 15000
    status, _ = request(port, "GET", "/v1/health", extra=f"X-Forwarded-For: {forged}\r\n")
    print(f"forwarded address: status {status}")


def memory(port, n, mib, addresses=1, valid=False):
    size = mib << 20
    tid = stream_id().encode()
    cred = new_account(port, "mem" + os.urandom(3).hex()).encode() if valid else b"wrong"
    prefix = (b'{"account_credential":"' + cred + b'","transfer_id":"' + tid +
              b'","chunk":{"file_id":"' + tid + b'-file-001","chunk_number":0,"compression":"none",'
              b'"encryption":"aes-256-gcm","original_size":1,"stored_size":1,'
              b'"nonce":"AAAAAAAAAAAAAAAA","cipher_text":"')
    suffix = b'"}}'
    fill = size - len(prefix) - len(suffix)
    # Valid base64 (a multiple of four), the body filled up with spaces.
    suffix = b'"' + b" " * (fill % 4) + b"}}"
    fill -= fill % 4
    block = b"A" * (1 << 20)
    statuses = []

    def one(i):
        s = connect(port, "127.0.0.1" if addresses == 1 else f"127.0.0.{2 + i % addresses}",
                    timeout=120)
        try:
            s.sendall(head("POST", "/v1/transfers/stream/chunk", size) + prefix)
            left = fill
            while left > 0:
                k = min(left, len(block))
                s.sendall(block[:k])
                left -= k
            s.sendall(suffix)
            statuses.append(read_answer(s)[0])
        except OSError:
            statuses.append(-1)
        finally:
            s.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"{n} x {mib} MiB pieces from {addresses} address(es), "
          f"{'valid' if valid else 'wrong'} credential: "
          f"statuses {sorted(statuses)}")


def floor(port):
    name = "floor" + os.urandom(3).hex()
    cred = new_account(port, name)
    tid = stream_id()
    piece = 8 << 20  # within the Free plan's largest file
    files = [{"file_id": f"{tid}-file-001", "file_name": "big", "original_size": piece,
              "chunk_size": piece, "chunk_count": 1}]
    status, body = request(port, "POST", "/v1/transfers/stream/start",
                           start_body(cred, name, tid, files))
    if status != 200:
        print(f"floor: start answered {status} {body[:200]!r}")
        return
    body = json.dumps({"account_credential": cred, "transfer_id": tid, "chunk": {
        "file_id": f"{tid}-file-001", "chunk_number": 0, "compression": "none",
        "encryption": "aes-256-gcm", "original_size": piece, "stored_size": piece + 16,
        "nonce": b64(os.urandom(12)), "cipher_text": b64(os.urandom(piece + 16))}}).encode()
    status, answer = request(port, "POST", "/v1/transfers/stream/chunk", body)
    print(f"a piece crossing the free-space floor: {status} {answer[:120]!r}")


def main():
    a = sys.argv[1:]
    part, port = a[0], int(a[1])
    if part == "slow":
        slow(port, int(a[2]) if len(a) > 2 else 1)
    elif part == "streams":
        streams(port, a[2], int(a[3]))
    elif part == "conns":
        conns(port, int(a[2]))
    elif part == "accounts":
        accounts(port, int(a[2]))
    elif part == "accounts6":
        accounts6(port, int(a[2]))
    elif part == "xff":
        xff(port)
    elif part == "memory":
        memory(port, int(a[2]), int(a[3]), int(a[4]) if len(a) > 4 else 1,
               len(a) > 5 and a[5] == "valid")
    elif part == "floor":
        floor(port)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
