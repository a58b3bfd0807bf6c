#!/usr/bin/env python3
"""Tests how scripts/get_cef.py downloads CEF's official binary distribution.

A server on 127.0.0.1 serves a distribution assembled here in the layout of
CEF's own (cef_binary_3.3359.1774.gd49d25f_linux64.tar.bz2 with its .sha1),
and get_cef.py runs from a copy of the project's scripts with no CEF trees
beside it, so that the download is the only way to CEF left.
"""

import hashlib
import http.server
import io
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"
FOLDER = "cef_binary_3.3359.1774.gd49d25f_linux64"
ARCHIVE = FOLDER + ".tar.bz2"
ROOT_NAME = "cef_binary_3.3359.1774_linux64"
LIBCEF = b"\x7fELF a stand-in for libcef.so, " + os.urandom(64 << 10)


def make_archive(entries):
    """A .tar.bz2 of |entries| ({path in the archive: bytes})."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:bz2") as tar:
        for name, data in entries.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


GOOD_ARCHIVE = make_archive({
    FOLDER + "/cmake/FindCEF.cmake": b"# CEF's CMake helpers\n",
    FOLDER + "/include/cef_version.h": b"#define CEF_VERSION \"3.3359.1774\"\n",
    FOLDER + "/Release/libcef.so": LIBCEF,
    FOLDER + "/Resources/icudtl.dat": b"icu data",
})


class Server:
    """Serves |files| ({name: bytes}) under /cef/ on 127.0.0.1 and records
    the paths asked for. A name in |cut_short| is sent with its full length
    announced but only half its bytes, as a connection that drops does."""

    def __init__(self, files, cut_short=()):
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                name = self.path[len("/cef/"):]
                data = files.get(name) if self.path.startswith("/cef/") \
                    else None
                if data is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[:len(data) // 2] if name in cut_short
                                 else data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/cef/" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def sha1_line(data):
    return ("%s  %s\n" % (hashlib.sha1(data).hexdigest(), ARCHIVE)).encode()


class GetCefDownloadTest(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="cef-download-"))
        # A project of its own with the scripts alone: no ../shared/cef
        # beside it and no repository it was cloned from.
        shutil.copytree(SCRIPTS, self.work / "project" / "scripts",
                        ignore=shutil.ignore_patterns("__pycache__"))
        self.build = self.work / "project" / "build"
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        shutil.rmtree(self.work)

    def serve(self, files, cut_short=()):
        self.server = Server(files, cut_short)
        return self.server.url

    def get_cef(self, url, **extra_env):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("SUBPROCESS_CEF_")}
        env.update(SUBPROCESS_CEF_DOWNLOAD_URL=url, **extra_env)
        started = time.monotonic()
        result = subprocess.run(
            [sys.executable, str(self.work / "project" / "scripts" /
                                 "get_cef.py"), "--platform", "linux64"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            timeout=120)
        result.seconds = time.monotonic() - started
        return result

    def assert_nothing_used(self):
        root = self.build / "cef-sdk" / ROOT_NAME
        self.assertFalse(os.path.lexists(root), "a distribution is in place")
        downloads = self.build / "cef-download"
        left = sorted(p.name for p in downloads.iterdir()) \
            if downloads.exists() else []
        self.assertFalse([name for name in left
                          if not name.endswith(".part")],
                         "kept from a refused download: %r" % left)

    def test_good_download_is_used_and_fetched_once(self):
        url = self.serve({ARCHIVE: GOOD_ARCHIVE,
                          ARCHIVE + ".sha1": sha1_line(GOOD_ARCHIVE)})
        first = self.get_cef(url)
        self.assertEqual(0, first.returncode, first.stderr)
        root = pathlib.Path(first.stdout.strip())
        self.assertEqual(self.build / "cef-sdk" / ROOT_NAME, root)
        self.assertEqual(LIBCEF, (root / "Release" / "libcef.so").read_bytes())
        self.assertTrue((root / "cmake" / "FindCEF.cmake").is_file())
        self.assertIn("%", first.stderr, "no progress was shown")
        self.assertEqual(["/cef/" + ARCHIVE + ".sha1", "/cef/" + ARCHIVE],
                         self.server.requests)

        second = self.get_cef(url)
        self.assertEqual(0, second.returncode, second.stderr)
        self.assertEqual(str(root), second.stdout.strip())
        self.assertEqual(2, len(self.server.requests),
                         "the second run asked for %r"
                         % self.server.requests[2:])

    def test_file_that_does_not_match_its_sha1_is_refused(self):
        other = make_archive({FOLDER + "/cmake/FindCEF.cmake": b"other\n",
                              FOLDER + "/Release/libcef.so": b"other"})
        url = self.serve({ARCHIVE: GOOD_ARCHIVE,
                          ARCHIVE + ".sha1": sha1_line(other)})
        result = self.get_cef(url)
        self.assertEqual(1, result.returncode)
        self.assertIn("does not match its .sha1", result.stderr)
        self.assertIn("nothing was extracted", result.stderr)
        self.assert_nothing_used()

    def test_failures_say_what_was_wanted_and_what_to_set(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            down_url = "http://127.0.0.1:%d/cef/" % probe.getsockname()[1]
        cases = [
            ("missing .sha1", {ARCHIVE: GOOD_ARCHIVE}, (), "no .sha1"),
            ("truncated file", {ARCHIVE: GOOD_ARCHIVE,
                                ARCHIVE + ".sha1": sha1_line(GOOD_ARCHIVE)},
             (ARCHIVE,), "ended after"),
            ("server down", None, (), "could not be downloaded"),
        ]
        for name, files, cut_short, reason in cases:
            with self.subTest(name):
                if files is None:
                    url = down_url
                else:
                    url = self.serve(files, cut_short)
                result = self.get_cef(url)
                if self.server:
                    self.server.stop()
                    self.server = None
                self.assertEqual(1, result.returncode, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertIn(url + ARCHIVE, result.stderr)
                self.assertIn("SUBPROCESS_CEF_DOWNLOAD_URL", result.stderr)
                self.assertIn("SUBPROCESS_CEF_SDK_ROOT", result.stderr)
                self.assertLess(result.seconds, 10)
                self.assert_nothing_used()

    def test_distribution_the_user_names_is_used_as_it_stands(self):
        named = self.work / "mine"
        with tarfile.open(fileobj=io.BytesIO(GOOD_ARCHIVE)) as tar:
            tar.extractall(named)
        url = self.serve({})
        result = self.get_cef(url, SUBPROCESS_CEF_SDK_ROOT=str(named))
        self.assertEqual(0, result.returncode, result.stderr)
        root = pathlib.Path(result.stdout.strip())
        self.assertEqual((named / FOLDER).resolve(), root.resolve())
        self.assertEqual([], self.server.requests)


if __name__ == "__main__":
    unittest.main()
