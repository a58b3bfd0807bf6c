"""Test support for scripts/get_cef.py and scripts/bounded_download.py:
a distribution assembled here in the layout of CEF's own
(cef_binary_3.3359.1774.gd49d25f_linux64.tar.bz2 with its .sha1), hostile
archives, a local certificate authority, a scripted server on 127.0.0.1
whose handlers trickle, drop or lie, and MirrorTest, which runs get_cef.py
from a copy of the project's scripts with no CEF trees beside it, so that
the download is the only way to CEF left.
"""

import hashlib
import http.server
import io
import os
import pathlib
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"
# The scripts under test, and what the cases import of them.
sys.path.insert(0, str(SCRIPTS))

FOLDER = "cef_binary_3.3359.1774.gd49d25f_linux64"
ARCHIVE = FOLDER + ".tar.bz2"
ROOT_NAME = "cef_binary_3.3359.1774_linux64"
LIBCEF = b"\x7fELF a stand-in for libcef.so, " + os.urandom(64 << 10)


def make_archive(entries, special=()):
    """A .tar.bz2 of |entries| ({path in the archive: bytes}), followed by
    the TarInfo members in |special| (links, devices)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:bz2") as tar:
        for name, data in entries.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
        for info in special:
            tar.addfile(info)
    return buffer.getvalue()


def special_member(name, kind, target=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    if kind == tarfile.CHRTYPE:
        info.devmajor, info.devminor = 1, 3
    return info


GOOD_ARCHIVE = make_archive({
    FOLDER + "/cmake/FindCEF.cmake": b"# CEF's CMake helpers\n",
    FOLDER + "/include/cef_version.h": b"#define CEF_VERSION \"3.3359.1774\"\n",
    FOLDER + "/Release/libcef.so": LIBCEF,
    FOLDER + "/Resources/icudtl.dat": b"icu data",
})


class CertificateAuthority:
    """A throwaway certificate authority made with openssl in |folder|, and
    a certificate for 127.0.0.1 that it signed: what an https mirror on a
    local network has."""

    def __init__(self, folder):
        self.ca = folder / "ca.pem"
        self.leaf, self.leaf_key = folder / "leaf.pem", folder / "leaf.key"
        ca_key, request = folder / "ca.key", folder / "leaf.csr"
        extensions = folder / "leaf.ext"
        extensions.write_text("subjectAltName=IP:127.0.0.1\n"
                              "basicConstraints=CA:FALSE\n")
        for command in (
                ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                 "1", "-subj", "/CN=cef_download test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign",
                 "-keyout", ca_key, "-out", self.ca],
                ["req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj",
                 "/CN=127.0.0.1", "-keyout", self.leaf_key, "-out", request],
                ["x509", "-req", "-in", request, "-CA", self.ca, "-CAkey",
                 ca_key, "-CAcreateserial", "-days", "1", "-extfile",
                 extensions, "-out", self.leaf]):
            subprocess.run(["openssl", *map(str, command)], check=True,
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

    def server_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.leaf, self.leaf_key)
        return context


class Server:
    """Serves |files| ({name: bytes}) under /cef/ on 127.0.0.1 and records
    the paths asked for, with the Range header of each. A name in
    |cut_short| is sent with its full length announced but only half its
    bytes, as a connection that drops does; one in |trickle| a byte a
    second. A name in |redirects| answers with a redirect to the URL given.
    Range requests are honoured. With |tls_context|, it speaks https. A
    name in |hostile| is answered by the function given (see HOSTILE), which
    returns False to leave the answer to the plain way."""

    def __init__(self, files, cut_short=(), trickle=(), redirects=None,
                 tls_context=None, hostile=None):
        self.requests = []
        self.ranges = []
        self.stopping = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                server.ranges.append(self.headers.get("Range"))
                name = self.path[len("/cef/"):]
                if redirects and name in redirects:
                    self.send_response(302)
                    self.send_header("Location", redirects[name])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = files.get(name) if self.path.startswith("/cef/") \
                    else None
                if data is None:
                    self.send_error(404)
                    return
                behaviour = (hostile or {}).get(name)
                if behaviour and behaviour(self, data, server.stopping):
                    return
                start = 0
                wanted = self.headers.get("Range", "")
                if wanted.startswith("bytes=") and wanted.endswith("-"):
                    start = int(wanted[len("bytes="):-1])
                    self.send_response(206)
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (
                        start, len(data) - 1, len(data)))
                else:
                    self.send_response(200)
                self.send_header("Content-Length", str(len(data) - start))
                self.end_headers()
                if name in trickle:
                    for i in range(start, len(data)):
                        if server.stopping.wait(1):
                            return
                        self.wfile.write(data[i:i + 1])
                        self.wfile.flush()
                    return
                self.wfile.write(data[start:len(data) // 2]
                                 if name in cut_short else data[start:])

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        scheme = "http"
        if tls_context:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket,
                                                        server_side=True)
            scheme = "https"
        self.url = "%s://127.0.0.1:%d/cef/" % (scheme,
                                                self.httpd.server_address[1])
        self.thread = threading.Thread(target=self.httpd.serve_forever)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def trickle_headers(handler, data, stopping):
    """The status line and headers a byte a second."""
    head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data)
    for i in range(len(head)):
        if stopping.wait(1):
            return True
        handler.wfile.write(head[i:i + 1])
        handler.wfile.flush()
    handler.wfile.write(data)
    return True


def trickle_body(handler, data, stopping):
    handler.send_response(200)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    for i in range(len(data)):
        if stopping.wait(1):
            return True
        handler.wfile.write(data[i:i + 1])
        handler.wfile.flush()
    return True


def oversize(handler, data, stopping):
    body = data + b"\n" * 4096
    handler.send_response(200)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)
    return True


def length_says(delta):
    """A Content-Length |delta| bytes off the truth; the whole body sent."""
    def answer(handler, data, stopping):
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(data) + delta))
        handler.end_headers()
        handler.wfile.write(data)
        handler.close_connection = True
        return True
    return answer


def reset_mid_body(handler, data, stopping):
    handler.send_response(200)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data[:len(data) // 2])
    handler.wfile.flush()
    # A close with linger 0 sends a reset instead of an orderly end.
    handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                  struct.pack("ii", 1, 0))
    handler.connection.close()
    handler.close_connection = True
    return True


def range_not_satisfiable(handler, data, stopping):
    if not handler.headers.get("Range"):
        return False
    handler.send_response(416)
    handler.send_header("Content-Range", "bytes */%d" % len(data))
    handler.send_header("Content-Length", "0")
    handler.end_headers()
    return True


def whole_file_for_a_range(handler, data, stopping):
    handler.send_response(200)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)
    return True


def range_from_the_start(handler, data, stopping):
    """206, but from byte 0 whatever was asked."""
    if not handler.headers.get("Range"):
        return False
    handler.send_response(206)
    handler.send_header("Content-Range",
                        "bytes 0-%d/%d" % (len(data) - 1, len(data)))
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)
    return True


def sha1_line(data):
    return ("%s  %s\n" % (hashlib.sha1(data).hexdigest(), ARCHIVE)).encode()


class MirrorTest(unittest.TestCase):
    """A project of its own with the scripts alone, servers on 127.0.0.1
    stopped at each case's end, and get_cef.py run against them."""
    @classmethod
    def setUpClass(cls):
        cls.certificates = pathlib.Path(tempfile.mkdtemp(prefix="cef-ca-"))
        cls.authority = CertificateAuthority(cls.certificates)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certificates)

    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="cef-download-"))
        self.build = self.new_project("project") / "build"
        self.server = None
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.work)

    def new_project(self, name):
        """A project of its own with the scripts alone: no ../shared/cef
        beside it and no repository it was cloned from."""
        project = self.work / name
        shutil.copytree(SCRIPTS, project / "scripts",
                        ignore=shutil.ignore_patterns("__pycache__"))
        return project

    def start_server(self, files, cut_short=(), scheme="http", **options):
        """A server of |files| over |scheme|, stopped at the test's end."""
        if scheme == "https":
            options["tls_context"] = self.authority.server_context()
        server = Server(files, cut_short, **options)
        self.servers.append(server)
        return server

    def serve(self, files, cut_short=(), scheme="http", **options):
        self.server = self.start_server(files, cut_short, scheme, **options)
        return self.server.url

    def stop_server(self):
        self.servers.remove(self.server)
        self.server.stop()
        self.server = None

    def get_cef_command(self, url, extra_args=(), project=None, **extra_env):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("SUBPROCESS_CEF_")}
        env.update(SUBPROCESS_CEF_DOWNLOAD_URL=url, **extra_env)
        if url.startswith("https:"):
            env["SSL_CERT_FILE"] = str(self.authority.ca)
        project = project or self.work / "project"
        return [sys.executable, str(project / "scripts" / "get_cef.py"),
                "--platform", "linux64", *extra_args], env

    def get_cef(self, url, extra_args=(), project=None, **extra_env):
        command, env = self.get_cef_command(url, extra_args, project,
                                            **extra_env)
        started = time.monotonic()
        result = subprocess.run(
            command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, timeout=120)
        result.seconds = time.monotonic() - started
        return result

    def assert_nothing_in_place(self, may_stay, build=None):
        """No distribution at the preset path, and nothing in the download
        cache but the files whose names |may_stay| accepts."""
        build = build or self.build
        root = build / "cef-sdk" / ROOT_NAME
        self.assertFalse(os.path.lexists(root), "a distribution is in place")
        downloads = build / "cef-download"
        left = sorted(p.name for p in downloads.iterdir()) \
            if downloads.exists() else []
        self.assertFalse([name for name in left if not may_stay(name)],
                         "kept from a refused download: %r" % left)

    def assert_nothing_used(self, build=None):
        # Only what a resumed download needs may stay.
        self.assert_nothing_in_place(
            lambda name: name.endswith((".part", ".part-sha1")), build)

    def assert_nothing_extracted(self):
        # The checked archive may stay, but nothing extracted from it.
        self.assert_nothing_in_place(lambda name: name.startswith(ARCHIVE))
