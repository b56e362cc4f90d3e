"""The front door under abuse, from raw sockets against the real program: inactivity
deadlines, the connection cap, request framing (RFC 9112), the add-a-slash redirect, a
refused upload left unread, log lines carrying outside text, and sign-in timing."""

import json
import os
import re
import resource
import socket
import statistics
import tempfile
import threading
import time
import unittest

from kestu_program import HOST, Program
PASSWORD = "correct horse battery"


class Server(Program):
    """The program on a free loopback port with a web root of our own."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="kestu-hardening-peer-")
        web = os.path.join(self.folder, "web")
        os.makedirs(os.path.join(web, "static"))
        with open(os.path.join(web, "index.html"), "w") as page:
            page.write("<!doctype html><title>index</title>")
        with open(os.path.join(web, "static", "index.html"), "w") as page:
            page.write("static")
        env = dict(os.environ, NO_COLOR="1", KESTU_WEB_ROOT=web)
        super().__init__(os.path.join(self.folder, "data"), os.path.join(self.folder, "kestu.toml"), env,
                         os.path.join(self.folder, "output.log"), wait_for_join=True)

    def resident_kib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            return int(re.search(r"VmRSS:\s+(\d+) kB", status.read()).group(1))

    def connect(self, timeout=10.0, source=None):
        return socket.create_connection((HOST, self.port), timeout=timeout,
                                        source_address=(source, 0) if source else None)

    def exchange(self, raw, timeout=10.0, source=None):
        """Sends raw bytes (from the loopback address `source`, if given) and reads until the
        server closes the connection."""
        with self.connect(timeout, source) as conn:
            conn.sendall(raw)
            return read_to_end(conn)

    def api(self, method, path, body=None, cookie=None, source=None):
        head = f"{method} {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n"
        data = b"" if body is None else json.dumps(body).encode()
        if body is not None:
            head += f"content-type: application/json\r\ncontent-length: {len(data)}\r\n"
        if cookie:
            head += f"cookie: {cookie}\r\n"
        answer = self.exchange((head + "\r\n").encode() + data, source=source)
        status, headers, payload = split_answer(answer)
        return status, headers, payload


def read_to_end(conn):
    chunks = []
    try:
        while chunk := conn.recv(65536):
            chunks.append(chunk)
    except ConnectionResetError:
        pass
    return b"".join(chunks)


def read_answer(conn):
    """One whole answer with a content-length body from a kept-alive connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def split_answer(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return status, headers, body


def get_index_status(server):
    return split_answer(server.exchange(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))[0]


def closed_after(conn, limit):
    """Seconds until the server closes `conn` (reads nothing), or None past `limit`."""
    start = time.monotonic()
    conn.settimeout(limit)
    try:
        data = conn.recv(65536)
        while data and not data.startswith(b"HTTP/"):
            data = conn.recv(65536)
    except socket.timeout:
        return None
    except ConnectionResetError:
        pass
    return time.monotonic() - start


class Hardening(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def signed_in_cookie(self):
        if not getattr(type(self), "cookie", None):
            if self.server.join_token:
                status, headers, body = self.server.api(
                    "POST", "/api/join", {"token": self.server.join_token, "password": PASSWORD})
                self.assertEqual(status, 200, body)
                self.server.join_token = None
            status, headers, body = self.server.api("POST", "/api/login", {"name": "Gamemaster", "password": PASSWORD})
            self.assertEqual(status, 200, body)
            type(self).cookie = headers["set-cookie"].split(";")[0]
        return type(self).cookie

    def test_stalled_header_and_body_are_closed_while_others_are_served(self):
        header = self.server.connect()
        header.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")  # the header never ends
        body = self.server.connect()
        body.sendall(b"POST /api/login HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n"
                     b"content-length: 100\r\n\r\n{\"na")  # the body stops after 4 bytes
        results = {}
        watchers = [threading.Thread(target=lambda name=name, conn=conn: results.__setitem__(name, closed_after(conn, 60)))
                    for name, conn in (("header", header), ("body", body))]
        for watcher in watchers:
            watcher.start()
        while any(watcher.is_alive() for watcher in watchers):
            self.assertEqual(get_index_status(self.server), 200)
            time.sleep(1)
        header.close()
        body.close()
        # The header has 15 s in all; a body 30 s without progress.
        self.assertIsNotNone(results["header"])
        self.assertGreater(results["header"], 13)
        self.assertLess(results["header"], 25)
        self.assertIsNotNone(results["body"])
        self.assertGreater(results["body"], 28)
        self.assertLess(results["body"], 45)

    def test_a_flood_from_one_address_is_refused_past_its_share_while_others_are_served(self):
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = min(10_100, soft - 200)
        # A user already served, from another address than the flood's: a connection that has
        # answered a request waits for the next one as long as keep-alive allows and no
        # connection needs its place, while one that never sent a byte would rightly be closed
        # at the first-byte deadline if the flood took longer than that on a busy machine.
        kept = socket.create_connection((HOST, self.server.port), timeout=10, source_address=("127.0.0.9", 0))
        kept.settimeout(10)
        kept.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(read_answer(kept).startswith(b"HTTP/1.1 200"))
        flood = []
        try:
            for _ in range(wanted):
                flood.append(self.server.connect())
            refused = 0
            for conn in flood[-50:]:
                conn.settimeout(5)
                try:
                    answer = conn.recv(1024)
                except (socket.timeout, ConnectionResetError):
                    answer = b""
                if answer.startswith(b"HTTP/1.1 503") or answer == b"":
                    refused += 1
            self.assertEqual(refused, 50)
            kept.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(read_answer(kept).startswith(b"HTTP/1.1 200"))
        finally:
            for conn in flood:
                conn.close()
            kept.close()
        for _ in range(100):
            try:
                if get_index_status(self.server) == 200:
                    break
            except OSError:
                pass
            time.sleep(0.1)
        self.assertEqual(get_index_status(self.server), 200)

    def test_request_framing(self):
        smuggled = b"GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n"
        for coding in (b"xchunked", b"identity", b"gzip, chunked", b"chunked, identity"):
            request = (b"POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                       b"\r\n\r\n" + smuggled)
            answer = self.server.exchange(request)
            self.assertTrue(answer.startswith(b"HTTP/1.1 400"), (coding, answer))
            self.assertEqual(answer.count(b"HTTP/1.1"), 1, coding)  # no second answer
        # Without Host, or with two, an HTTP/1.1 request is refused; HTTP/1.0 needs none.
        self.assertTrue(self.server.exchange(b"GET / HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 400"))
        self.assertTrue(self.server.exchange(b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n").startswith(b"HTTP/1.1 400"))
        self.assertTrue(self.server.exchange(b"GET / HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 200"))
        # An absolute-form target is routed by its path, not sent to the web client.
        status, headers, body = split_answer(self.server.exchange(
            f"GET http://{HOST}:{self.server.port}/api/me HTTP/1.1\r\nHost: elsewhere\r\nConnection: close\r\n\r\n".encode()))
        self.assertEqual((status, json.loads(body)), (401, {"error": "not signed in"}))

    def test_the_slash_redirect_stays_on_this_host(self):
        for path in ("/static", "//static", "///static"):
            status, headers, _ = split_answer(self.server.exchange(
                f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()))
            self.assertEqual((status, headers.get("location")), (307, "/static/"), path)

    def test_a_refused_upload_answers_without_taking_the_body_in(self):
        # The pack upload has no body limit: a caller who is not signed in is refused
        # before a byte of the body is read.
        before = self.server.resident_kib()
        with self.server.connect(timeout=20) as conn:
            conn.sendall(b"POST /api/ddpacks/upload HTTP/1.1\r\nHost: x\r\ncontent-type: application/octet-stream\r\n"
                         b"content-length: 1073741824\r\n\r\n")
            chunk = b"\0" * (1 << 20)
            sent = 0
            try:
                while sent < (1 << 30):
                    conn.sendall(chunk)
                    sent += len(chunk)
            except (BrokenPipeError, ConnectionResetError, socket.timeout):
                pass
            answer = read_to_end(conn)
        self.assertTrue(answer.startswith(b"HTTP/1.1 401"), answer[:100])
        self.assertLess(self.server.resident_kib() - before, 32 * 1024)

    def test_outside_text_reaches_the_log_escaped(self):
        cookie = self.signed_in_cookie()
        title = "Forged\n2026-01-01T00:00:00Z error kestu_server: \x1b[31mred"
        status, _, body = self.server.api("POST", "/api/worlds", {"title": title, "system": "generic"}, cookie)
        self.assertEqual(status, 200, body)
        world = json.loads(body)["id"]
        self.assertEqual(self.server.api("POST", f"/api/worlds/{world}/launch", None, cookie)[0], 200)
        self.assertEqual(self.server.api("POST", "/api/worlds/stop", None, cookie)[0], 200)
        output = self.server.wait_for_output("stopped world=")
        self.assertIn("stopped world=Forged\\n2026-01-01T00:00:00Z error kestu_server: \\u{1b}[31mred", output)
        self.assertNotIn("\x1b", output)

    def test_sign_in_takes_as_long_for_an_unknown_name(self):
        self.signed_in_cookie()

        # Each pair from its own loopback address: failed sign-ins are paced per name and address,
        # and a paced one would be refused before any hash.
        def sign_in_ms(name, source):
            start = time.perf_counter()
            status, _, body = self.server.api("POST", "/api/login", {"name": name, "password": "wrong password"},
                                              source=source)
            self.assertEqual((status, json.loads(body)), (401, {"error": "wrong name or password"}))
            return (time.perf_counter() - start) * 1000

        # Interleaved in pairs, and the middle of the pairs' differences: load that comes and
        # goes touches both halves of a pair alike, and the fastest answers alone vary by more
        # than the allowance even on an idle machine. Skipping the hash for an unknown name
        # would make every difference the whole hash time.
        # Forty-one pairs: under a loaded machine single differences swing by whole hash times.
        known, differences = [], []
        for pair in range(41):
            source = f"127.0.1.{10 + pair}"
            known.append(sign_in_ms("Gamemaster", source))
            differences.append(known[-1] - sign_in_ms("Nobody at all", source))
        typical, difference = statistics.median(known), statistics.median(differences)
        self.assertLess(abs(difference), max(8, typical / 4), (typical, difference))

if __name__ == "__main__":
    unittest.main(verbosity=2)
