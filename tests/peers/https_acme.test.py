"""Certificates from an ACME authority: the real program against Debian's pebble (its own test
CA), whose validation authority really connects to our HTTPS port for TLS-ALPN-01. Names resolve
through a small DNS stub here: every name is 127.0.0.1 except those under "refused.", which do
not exist. Checks issuance, the served chain, the status texts, the redeploy from the cache at a
restart, and the text of a refused order."""

import http.client
import json
import os
import re
import shutil
import socket
import ssl
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from kestu_program import HOST, LoggedProcess, Program

PASSWORD = "correct horse battery"
PEBBLE = shutil.which("pebble")


def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


class DnsStub:
    """Answers A questions with 127.0.0.1, NXDOMAIN under "refused.", nothing for other types.
    Answers wait for `gate` (at most half a minute) so the test can see the status text that
    comes before the validation."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((HOST, 0))
        self.port = self.socket.getsockname()[1]
        self.gate = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                query, peer = self.socket.recvfrom(512)
            except OSError:
                return
            self.gate.wait(30)
            try:
                self.socket.sendto(self.answer(query), peer)
            except (OSError, IndexError, struct.error):
                pass

    @staticmethod
    def answer(query):
        ident, flags = struct.unpack(">HH", query[:4])
        at, labels = 12, []
        while query[at]:
            labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace").lower())
            at += 1 + query[at]
        question = query[12:at + 5]
        qtype = struct.unpack(">H", query[at + 1:at + 3])[0]
        refused = labels[:1] == ["refused"]
        rcode = 3 if refused else 0
        answers = b""
        if qtype == 1 and not refused:
            answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
        header = struct.pack(">HHHHHH", ident, 0x8180 | (flags & 0x0100) | rcode, 1, 1 if answers else 0, 0, 0)
        return header + question + answers

    def close(self):
        self.socket.close()


class Pebble(LoggedProcess):
    def __init__(self, folder, dns_port, tls_port):
        self.folder = folder
        self.cert = os.path.join(folder, "pebble-cert.pem")
        key = os.path.join(folder, "pebble-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", self.cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
        self.port = free_port()
        self.management_port = free_port()
        config = os.path.join(folder, "pebble.json")
        with open(config, "w") as out:
            json.dump({"pebble": {"listenAddress": f"{HOST}:{self.port}",
                                  "managementListenAddress": f"{HOST}:{self.management_port}",
                                  "certificate": self.cert, "privateKey": key,
                                  "httpPort": free_port(), "tlsPort": tls_port,
                                  "ocspResponderURL": "", "externalAccountBindingRequired": False}}, out)
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1")
        env.pop("PEBBLE_VA_ALWAYS_VALID", None)
        super().__init__([PEBBLE, "-config", config, "-dnsserver", f"{HOST}:{dns_port}"], env,
                         os.path.join(folder, "pebble.log"))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("pebble did not start:\n" + self.output())

    @property
    def directory(self):
        return f"https://{HOST}:{self.port}/dir"

    def root(self):
        context = ssl.create_default_context(cafile=self.cert)
        connection = http.client.HTTPSConnection(HOST, self.management_port, context=context, timeout=10)
        connection.request("GET", "/roots/0")
        root = connection.getresponse().read().decode()
        connection.close()
        return root


class Server(Program):
    """The program with [https] in mode "acme" against the pebble directory."""

    def __init__(self, folder, domain, https_port, pebble):
        self.folder = folder
        self.https_port = https_port
        config = os.path.join(folder, "kestu.toml")
        with open(config, "w") as out:
            out.write(f'[https]\nmode = "acme"\ndomain = "{domain}"\nemail = "gm@example.com"\nport = {https_port}\n')
        env = dict(os.environ, NO_COLOR="1", KESTU_ACME_DIRECTORY=pebble.directory, KESTU_ACME_CA_FILE=pebble.cert)
        env.pop("KESTU_ACME_STAGING", None)
        super().__init__(os.path.join(folder, "data"), config, env,
                         os.path.join(folder, f"output-{time.monotonic_ns()}.log"))
        if self.join_token:
            status, _, body = self.api("POST", "/api/join", {"token": self.join_token, "password": PASSWORD})
            assert status == 200, body
        status, headers, body = self.api("POST", "/api/login", {"name": "Gamemaster", "password": PASSWORD})
        assert status == 200, body
        self.cookie = headers["set-cookie"].split(";")[0]

    def api(self, method, path, body=None):
        connection = http.client.HTTPConnection(HOST, self.port, timeout=10)
        headers = {}
        if body is not None:
            headers["content-type"] = "application/json"
        if getattr(self, "cookie", None):
            headers["cookie"] = self.cookie
        connection.request(method, path, None if body is None else json.dumps(body), headers)
        answer = connection.getresponse()
        result = answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
        connection.close()
        return result

    def https_status(self):
        status, _, body = self.api("GET", "/api/server")
        assert status == 200, body
        return json.loads(body)["httpsStatus"]

    def wait_for_status(self, prefix, seconds=90):
        deadline = time.monotonic() + seconds
        seen = None
        while time.monotonic() < deadline:
            seen = self.https_status()
            if seen and seen.startswith(prefix):
                return seen
            time.sleep(0.1)
        raise AssertionError(f"status {seen!r}, not {prefix!r}\n{self.output()}")


def served_certificate(port, domain, root_file, cookie=""):
    """The leaf the HTTPS port serves for `domain`, verified against the authority's root, and
    the answer to one request over that connection."""
    context = ssl.create_default_context(cafile=root_file)
    context.set_alpn_protocols(["h2", "http/1.1"])
    with socket.create_connection((HOST, port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=domain) as tls:
            leaf = tls.getpeercert(binary_form=True)
            protocol = tls.selected_alpn_protocol()
            tls.sendall(f"GET /api/server HTTP/1.1\r\nHost: {domain}\r\nCookie: {cookie}\r\n"
                        "Connection: close\r\n\r\n".encode())
            answer = b""
            while chunk := tls.recv(65536):
                answer += chunk
    return leaf, protocol, answer


@unittest.skipUnless(PEBBLE, "Debian's pebble is not installed")
class AcmePeerTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kestu-acme-peer-")
        self.dns = DnsStub()
        self.https_port = free_port()
        self.pebble = Pebble(self.folder, self.dns.port, self.https_port)

    def tearDown(self):
        self.pebble.stop()
        self.dns.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_issues_serves_and_redeploys_from_the_cache(self):
        domain = "table.kestu.test"
        server = Server(self.folder, domain, self.https_port, self.pebble)
        try:
            self.assertEqual(server.https_status(), f"Getting a certificate for {domain} from Let's Encrypt\u2026")
            # Before the first certificate, handshakes fail and plain HTTP goes on.
            with self.assertRaises((ssl.SSLError, ConnectionError)):
                served_certificate(self.https_port, domain, self.pebble.cert)
            self.dns.gate.set()
            self.assertEqual(server.wait_for_status("Serving HTTPS for"),
                             f"Serving HTTPS for {domain} with a Let's Encrypt certificate")
            root_file = os.path.join(self.folder, "pebble-root.pem")
            with open(root_file, "w") as out:
                out.write(self.pebble.root())
            leaf, protocol, answer = served_certificate(self.https_port, domain, root_file, server.cookie)
            self.assertIsNone(protocol)  # no ALPN in this mode: HTTP/1.1
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])
            self.assertIn(b'"httpsStatus":"Serving HTTPS for', answer)
            server.wait_for_output("HTTPS: deployed a newly issued certificate")
            # The certificate is stored after it is deployed: its cache file is there once this line is.
            server.wait_for_output("HTTPS: stored the certificate in the cache")
            cache = os.path.join(self.folder, "data", "acme")
            files = sorted(os.listdir(cache))
            self.assertEqual([name.split("-")[0] for name in files], ["account", "cert"], files)
            for name in files:
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(cache, name)).st_mode), 0o600, name)
                with open(os.path.join(cache, name)) as cached:
                    secret_lines = [line for line in cached.read().split("-----END PRIVATE KEY-----")[0].splitlines()
                                    if len(line) >= 40]
                self.assertTrue(secret_lines, name)
                for line in secret_lines:
                    self.assertNotIn(line, server.output())
            # A validation connection never reaches the router.
            self.assertNotIn("acme-tls", server.output())
        finally:
            server.stop()
        self.pebble.wait_for_output("set VALID by completed challenge")
        orders_before = self.pebble.output().count("/order-plz")
        self.assertGreater(orders_before, 0)

        again = Server(self.folder, domain, self.https_port, self.pebble)
        try:
            self.assertEqual(again.wait_for_status("Serving HTTPS for", 20),
                             f"Serving HTTPS for {domain} with a Let's Encrypt certificate")
            self.assertEqual(served_certificate(self.https_port, domain, root_file)[0], leaf)
            self.assertNotIn("newly issued", again.wait_for_output("HTTPS: deployed the certificate from the cache"))
        finally:
            again.stop()
        self.assertEqual(self.pebble.output().count("/order-plz"), orders_before)

    def test_an_order_the_authority_refuses_gives_the_failure_text(self):
        self.dns.gate.set()
        domain = "refused.kestu.test"
        server = Server(self.folder, domain, self.https_port, self.pebble)
        try:
            text = server.wait_for_status("Couldn't get a certificate")
            self.assertRegex(text, re.escape(f"Couldn't get a certificate for {domain}: order: ") + r".+\. " +
                             re.escape(f"Check that {domain} points at this network's public address and that "
                                       "port 443 is forwarded to this computer."))
            server.wait_for_output("HTTPS: Order(")
            # HTTP goes on, and handshakes keep failing without a certificate.
            self.assertEqual(server.api("GET", "/api/server")[0], 200)
            with self.assertRaises((ssl.SSLError, ConnectionError)):
                served_certificate(self.https_port, domain, self.pebble.cert)
            # A client that opens a connection and sends nothing is dropped after the handshake limit.
            with socket.create_connection((HOST, self.https_port), timeout=30) as idle:
                started = time.monotonic()
                self.assertEqual(idle.recv(1), b"")
                self.assertLess(time.monotonic() - started, 20)
                self.assertGreater(time.monotonic() - started, 8)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
