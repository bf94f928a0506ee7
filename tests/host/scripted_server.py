#!/usr/bin/env python3
"""A strict scripted HTTPS server for the download tests: what stock nginx cannot do.

    scripted_server.py CERT KEY SCRIPT [PORT]

Listens on 127.0.0.1 at PORT, or at a free port without one, prints the port and a
newline on standard output once it listens, then serves one connection for each step of SCRIPT (JSON), in order:

    {"request": "GET /path"}            the request line expected (the HTTP version
                                        aside); anything else fails the run
    "respond": {"status": 302, "headers": {"Location": "/x"}, "body": "moved"}
               {"status": 200, "body_file": "/path"}     the bytes of that file as the body
               {"status": 200, "chunked": "forever"}     chunks until the client leaves
               {"status": 200, "length": N, "body": "..."} announces N, sends the body,
                                                         closes (a short body when shorter)
               {"status": 200, "length": N, "stall": true} headers, then silence until
                                                         the client leaves
               {"raw": "..."}                            these bytes (latin-1) as the whole
                                                         answer, then closes; or a list of
                                                         ["text", times] pieces, each sent
                                                         that many times over
    {"handshake": "refused"}            the client must not trust the certificate: it
                                        gives up during the handshake, or right after it
                                        (a check of the host name), and sends no request

After the last step it goes on listening until its standard input ends, and counts
any further connection as a failure: a client that follows a redirect or retries is
caught. Exits 0 when every step happened as scripted and nothing else came; else 1,
with one line a problem on standard error.
"""

import json
import select
import socket
import ssl
import sys
import time

LIMIT = 150  # seconds a step may wait for its client


def fail(problems, text):
    problems.append(text)


def read_head(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def send(connection, data):
    try:
        connection.sendall(data)
        return True
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
        return False


def wait_until_gone(connection):
    connection.settimeout(LIMIT)
    try:
        while connection.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass


def respond(connection, answer):
    if "raw" in answer:
        pieces = answer["raw"] if isinstance(answer["raw"], list) else [[answer["raw"], 1]]
        send(connection, b"".join(text.encode("latin-1") * times for text, times in pieces))
        return
    status = answer["status"]
    headers = dict(answer.get("headers", {}))
    lines = [f"HTTP/1.1 {status} Scripted"]
    if answer.get("chunked") == "forever":
        lines.append("Transfer-Encoding: chunked")
        send(connection, ("\r\n".join(lines) + "\r\n\r\n").encode())
        block = b"x" * 65536
        chunk = b"%x\r\n" % len(block) + block + b"\r\n"
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline and send(connection, chunk):
            pass
        return
    if "body_file" in answer:
        with open(answer["body_file"], "rb") as file:
            body = file.read()
    else:
        body = answer.get("body", "").encode()
    length = answer.get("length", len(body))
    lines.append(f"Content-Length: {length}")
    lines += [f"{name}: {value}" for name, value in headers.items()]
    send(connection, ("\r\n".join(lines) + "\r\n\r\n").encode() + body)
    if answer.get("stall"):
        wait_until_gone(connection)


def serve(listener, context, step, problems):
    readable, _, _ = select.select([listener], [], [], LIMIT)
    if not readable:
        fail(problems, f"no client came for step {step}")
        return
    raw, _ = listener.accept()
    raw.settimeout(LIMIT)
    try:
        connection = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as error:
        if "handshake" not in step:
            fail(problems, f"the TLS handshake failed for step {step}: {error}")
        raw.close()
        return
    if "handshake" in step:
        with connection:
            if read_head(connection) is not None:
                fail(problems, f"a request came over a certificate the client should have refused (step {step})")
        return
    with connection:
        head = read_head(connection)
        if head is None:
            fail(problems, f"no request for step {step}")
            return
        line = head.split("\r\n", 1)[0]
        method_and_path = " ".join(line.split(" ")[:2])
        if method_and_path != step["request"]:
            fail(problems, f"unexpected request {line!r}, expected {step['request']!r}")
            send(connection, b"HTTP/1.1 500 Unexpected\r\nContent-Length: 0\r\n\r\n")
            return
        respond(connection, step["respond"])


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    certificate, key, script = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    port = int(sys.argv[4]) if len(sys.argv) == 5 else 0
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    context.set_alpn_protocols(["http/1.1"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)

    problems = []
    for step in script:
        serve(listener, context, step, problems)
    # Anything after the script is a request the test did not expect.
    while True:
        readable, _, _ = select.select([listener, sys.stdin], [], [], LIMIT)
        if not readable:
            fail(problems, "the test never said it was done")
            break
        if sys.stdin in readable:
            if not sys.stdin.buffer.read1(4096):
                break
            continue
        extra, _ = listener.accept()
        fail(problems, "a connection came after the script had ended")
        extra.close()
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
