#!/usr/bin/env python3
"""Tests scripts/bounded_download.py through get_cef.py's download of CEF's
official distribution from servers on 127.0.0.1: a file that does not
match its .sha1, servers that trickle, drop, lie about lengths or ranges,
send more than the bound or never resolve, a run cut short at any moment,
and an https mirror that redirects to plain http."""

import concurrent.futures
import hashlib
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

from cef_mirror import (ARCHIVE, FOLDER, GOOD_ARCHIVE, LIBCEF, MirrorTest,
                        length_says, make_archive, oversize,
                        range_from_the_start, range_not_satisfiable,
                        reset_mid_body, sha1_line, trickle_body,
                        trickle_headers, whole_file_for_a_range)
import bounded_download  # noqa: E402  (cef_mirror put scripts/ on the path)


class BoundedDownloadTest(MirrorTest):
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

    def test_trickling_server_is_given_up_within_the_time_stated(self):
        def trickled(scheme):
            server = self.start_server(
                {ARCHIVE: GOOD_ARCHIVE,
                 ARCHIVE + ".sha1": sha1_line(GOOD_ARCHIVE)},
                trickle=(ARCHIVE,), scheme=scheme)
            project = self.new_project("trickled-" + scheme)
            return self.get_cef(server.url, project=project), project

        # Each waits on the pace alone, so both run at once.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            runs = dict(zip(("http", "https"),
                            pool.map(trickled, ("http", "https"))))
        for scheme, (result, project) in runs.items():
            with self.subTest(scheme):
                self.assertEqual(1, result.returncode, result.stderr)
                self.assertIn("slowest allowed rate", result.stderr)
                stated = int(re.search(r"kB/s over (\d+) s",
                                       result.stderr).group(1))
                self.assertLess(result.seconds, stated + 10)
                self.assert_nothing_used(project / "build")

    def test_interrupted_download_is_resumed(self):
        files = {ARCHIVE: GOOD_ARCHIVE,
                 ARCHIVE + ".sha1": sha1_line(GOOD_ARCHIVE)}
        first = self.get_cef(self.serve(files, cut_short=(ARCHIVE,)))
        self.stop_server()
        self.assertEqual(1, first.returncode, first.stderr)
        partial = self.build / "cef-download" / (ARCHIVE + ".part")
        kept = partial.stat().st_size
        self.assertEqual(len(GOOD_ARCHIVE) // 2, kept)

        second = self.get_cef(self.serve(files))
        self.assertEqual(0, second.returncode, second.stderr)
        self.assertIn("bytes=%d-" % kept, self.server.ranges)
        self.assertIn("resuming", second.stderr)
        root = pathlib.Path(second.stdout.strip())
        self.assertEqual(LIBCEF, (root / "Release" / "libcef.so").read_bytes())
        self.assertFalse(partial.exists())

    def lay_out_part(self, kind, build=None):
        """A .part of the good archive as a run cut short left it: |kind|
        "half" or "whole" of its bytes, with the mark beside it."""
        downloads = (build or self.build) / "cef-download"
        downloads.mkdir(parents=True)
        size = len(GOOD_ARCHIVE) if kind == "whole" else len(GOOD_ARCHIVE) // 2
        (downloads / (ARCHIVE + ".part")).write_bytes(GOOD_ARCHIVE[:size])
        (downloads / (ARCHIVE + ".part-sha1")).write_text(
            hashlib.sha1(GOOD_ARCHIVE).hexdigest() + "\n")

    def test_hostile_servers(self):
        files = {ARCHIVE: GOOD_ARCHIVE,
                 ARCHIVE + ".sha1": sha1_line(GOOD_ARCHIVE)}
        sha1 = ARCHIVE + ".sha1"
        cases = [
            # (what, {file: behaviour}, .part left before, outcome: "ok" or
            #  "refused", a piece of what is said, seconds it may take)
            ("headers trickled", {ARCHIVE: trickle_headers}, None, "refused",
             "connecting and the status line and headers took longer than "
             "its limit of 20 s", 30),
            (".sha1 trickled", {sha1: trickle_body}, None, "refused",
             "the .sha1 file took longer than its limit of 20 s", 30),
            ("416 on a whole .part", {ARCHIVE: range_not_satisfiable},
             "whole", "ok", "are the whole file", 10),
            ("416 on a half .part", {ARCHIVE: range_not_satisfiable}, "half",
             "ok", "cannot resume after the %d bytes kept (416); starting "
             "over" % (len(GOOD_ARCHIVE) // 2), 10),
            ("200 to a range request", {ARCHIVE: whole_file_for_a_range},
             "half", "ok", "the server sent the whole file; starting over",
             10),
            ("a Content-Range that starts elsewhere",
             {ARCHIVE: range_from_the_start}, "half", "ok",
             "does not start after the %d bytes kept" % (
                 len(GOOD_ARCHIVE) // 2), 10),
            ("an oversize .sha1", {sha1: oversize}, None, "refused",
             "larger than 512 bytes", 10),
            ("a Content-Length too short", {ARCHIVE: length_says(-100)}, None,
             "refused", "does not match its .sha1", 10),
            ("a Content-Length too long", {ARCHIVE: length_says(100)}, None,
             "refused", "ended after", 10),
            ("a connection reset mid-body", {ARCHIVE: reset_mid_body}, None,
             "refused", "could not be downloaded", 10),
            ("a Content-Length far past the bound",
             {ARCHIVE: length_says(10_000_000_000)}, None, "refused",
             "more than the %d a CEF archive may be: refused, nothing of it "
             "was written" % bounded_download.MAX_ARCHIVE_BYTES, 10),
        ]

        def run(case, scheme):
            """One row over one scheme, in a project of its own; and, after a
            refusal, a run against a sound server from what it left."""
            what, hostile, part, outcome, _, _ = case
            project = self.new_project("%s-%s" % (
                re.sub(r"[^a-z0-9]+", "-", what.lower()), scheme))
            if part:
                self.lay_out_part(part, project / "build")
            server = self.start_server(files, hostile=hostile, scheme=scheme)
            result = self.get_cef(server.url, project=project)
            server.stop()
            # What the refused run wrote of the archive, before the sound
            # run below.
            result.part_written = (
                project / "build" / "cef-download" / (ARCHIVE + ".part")
            ).exists()
            again = None
            if outcome == "refused":
                sound = self.start_server(files, scheme=scheme)
                again = self.get_cef(sound.url, project=project)
                sound.stop()
            return project, result, again

        # Rows that wait on a deadline run beside the others, so that the
        # table takes about as long as its longest row.
        rows = [(case, scheme) for case in cases
                for scheme in ("http", "https")]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            runs = list(pool.map(lambda row: run(*row), rows))
        for ((what, _, _, outcome, said, seconds), scheme), \
                (project, result, again) in zip(rows, runs):
            with self.subTest(what, scheme=scheme):
                self.assertIn(said, result.stderr)
                self.assertLess(result.seconds, seconds)
                if outcome == "ok":
                    self.assertEqual(0, result.returncode, result.stderr)
                    root = pathlib.Path(result.stdout.strip())
                    self.assertEqual(
                        LIBCEF, (root / "Release" / "libcef.so").read_bytes())
                    continue
                self.assertEqual(1, result.returncode, result.stderr)
                self.assertEqual(1, result.stderr.count("was not found:"),
                                 result.stderr)
                if "past the bound" in what:
                    self.assertFalse(result.part_written,
                                     "a byte of the archive was written")
                # Whatever it left, a run against a sound server succeeds.
                self.assertEqual(0, again.returncode, again.stderr)

    def test_body_longer_than_the_bound_is_cut_at_it(self):
        # A server that announces no length and sends more than the bound
        # (made small here) has nothing written past it.
        def no_length(handler, data, stopping):
            handler.send_response(200)
            handler.end_headers()
            handler.wfile.write(data)
            handler.close_connection = True
            return True

        server = self.start_server({ARCHIVE: GOOD_ARCHIVE},
                                   hostile={ARCHIVE: no_length})
        bound = bounded_download.MAX_ARCHIVE_BYTES
        bounded_download.MAX_ARCHIVE_BYTES = len(GOOD_ARCHIVE) // 2
        path = self.work / "cut" / ARCHIVE
        path.parent.mkdir()
        try:
            with self.assertRaises(bounded_download.DownloadFailed) as refused:
                bounded_download.download(server.url + ARCHIVE, path,
                                 hashlib.sha1(GOOD_ARCHIVE).hexdigest())
        finally:
            bounded_download.MAX_ARCHIVE_BYTES = bound
            server.stop()
        self.assertIn("sent more than %d bytes" % (len(GOOD_ARCHIVE) // 2),
                      str(refused.exception))
        part = path.with_name(ARCHIVE + ".part")
        self.assertLessEqual(part.stat().st_size, len(GOOD_ARCHIVE) // 2)
        self.assertFalse(path.exists())

    def test_name_resolution_that_never_answers_is_given_up(self):
        # The worker that the step runs in is forked from this process, so
        # a resolver that never answers is put in place here.
        real_getaddrinfo = socket.getaddrinfo
        limit = bounded_download.HEADERS_DEADLINE
        socket.getaddrinfo = lambda *args, **kwargs: time.sleep(3600)
        bounded_download.HEADERS_DEADLINE = 2
        started = time.monotonic()
        try:
            with self.assertRaises(bounded_download.DownloadFailed) as refused:
                bounded_download.open_url("https://cef-mirror.invalid/cef/" + ARCHIVE)
        finally:
            socket.getaddrinfo = real_getaddrinfo
            bounded_download.HEADERS_DEADLINE = limit
        self.assertIn("connecting and the status line and headers took "
                      "longer than its limit of 2 s", str(refused.exception))
        self.assertLess(time.monotonic() - started, 2 + 5)

    def test_run_cut_short_at_any_moment_is_followed_by_one_that_succeeds(
            self):
        def paced(handler, data, stopping):
            handler.send_response(200)
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            step = len(data) // 10 + 1
            for at in range(0, len(data), step):
                if stopping.wait(0.15):
                    return True
                handler.wfile.write(data[at:at + step])
                handler.wfile.flush()
            return True

        files = {ARCHIVE: GOOD_ARCHIVE,
                 ARCHIVE + ".sha1": sha1_line(GOOD_ARCHIVE)}
        for moment in [0.1 * i for i in range(1, 20)]:
            for how in (signal.SIGKILL, signal.SIGINT):
                with self.subTest(moment=moment, signal=how.name):
                    shutil.rmtree(self.build, ignore_errors=True)
                    command, env = self.get_cef_command(
                        self.serve(files, hostile={ARCHIVE: paced}))
                    run = subprocess.Popen(command, env=env,
                                           stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
                    time.sleep(moment)
                    run.send_signal(how)
                    run.wait(timeout=60)
                    self.stop_server()
                    again = self.get_cef(self.serve(files))
                    self.stop_server()
                    self.assertEqual(0, again.returncode, again.stderr)
                    root = pathlib.Path(again.stdout.strip())
                    self.assertEqual(
                        LIBCEF, (root / "Release" / "libcef.so").read_bytes())

    def test_https_mirror_that_redirects_to_plain_http_is_refused(self):
        files = {ARCHIVE: GOOD_ARCHIVE,
                 ARCHIVE + ".sha1": sha1_line(GOOD_ARCHIVE)}
        plain = self.serve(files)
        plain_server = self.server
        cases = [
            # (what, redirects, whether the download is refused)
            ("to plain http", {name: plain + name for name in files}, True),
            ("no redirect", {}, False),
        ]
        for what, redirects, refused in cases:
            with self.subTest(what):
                shutil.rmtree(self.build, ignore_errors=True)
                secure = self.serve(files if not redirects else {},
                                    redirects=redirects, scheme="https")
                result = self.get_cef(secure)
                self.stop_server()
                if refused:
                    self.assertEqual(1, result.returncode, result.stderr)
                    self.assertIn("from https to plain http", result.stderr)
                    self.assertEqual([], plain_server.requests)
                    self.assert_nothing_used()
                else:
                    self.assertEqual(0, result.returncode, result.stderr)
                    self.assertNotIn("checked only against", result.stderr)


if __name__ == "__main__":
    unittest.main()
