#!/usr/bin/env python3
"""Tests how scripts/get_cef.py finds CEF's binary distribution and unpacks
the official one: a good download used and fetched once, what a failure
says, the distribution the user names, hostile archives, the user's own
trees (never removed or replaced) and a pip that never answers."""

import io
import os
import pathlib
import shutil
import socket
import tarfile
import time
import unittest

from cef_mirror import (ARCHIVE, FOLDER, GOOD_ARCHIVE, LIBCEF, ROOT_NAME,
                        MirrorTest, make_archive, sha1_line, special_member)
import fetch_cef  # noqa: E402  (cef_mirror put scripts/ on the path)


class GetCefTest(MirrorTest):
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
        self.assertIn("checked only against the mirror's own .sha1",
                      first.stderr)
        self.assertEqual(["/cef/" + ARCHIVE + ".sha1", "/cef/" + ARCHIVE],
                         self.server.requests)

        second = self.get_cef(url)
        self.assertEqual(0, second.returncode, second.stderr)
        self.assertEqual(str(root), second.stdout.strip())
        self.assertEqual(2, len(self.server.requests),
                         "the second run asked for %r"
                         % self.server.requests[2:])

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
                    self.stop_server()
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

    def test_hostile_archives_are_refused_with_the_member_named(self):
        base = {FOLDER + "/cmake/FindCEF.cmake": b"# CEF\n",
                FOLDER + "/Release/libcef.so": LIBCEF}
        cases = [
            # (what, the member named, more files, links or devices)
            ("symbolic link", FOLDER + "/Release/evil", {},
             [special_member(FOLDER + "/Release/evil", tarfile.SYMTYPE,
                             "/etc/passwd")]),
            ("hard link", FOLDER + "/Release/hard", {},
             [special_member(FOLDER + "/Release/hard", tarfile.LNKTYPE,
                             FOLDER + "/Release/libcef.so")]),
            ("parent folder", FOLDER + "/../x", {FOLDER + "/../x": b"x"}, []),
            ("absolute path", "/tmp/cef-absolute", {"/tmp/cef-absolute": b"x"},
             []),
            ("outside the top folder", "other/x", {"other/x": b"x"}, []),
            ("device node", FOLDER + "/Release/null", {},
             [special_member(FOLDER + "/Release/null", tarfile.CHRTYPE)]),
        ]
        for what, member, more, special in cases:
            with self.subTest(what):
                shutil.rmtree(self.build, ignore_errors=True)
                archive = make_archive({**base, **more}, special)
                url = self.serve({ARCHIVE: archive,
                                  ARCHIVE + ".sha1": sha1_line(archive)})
                result = self.get_cef(url)
                self.stop_server()
                self.assertEqual(1, result.returncode, result.stderr)
                self.assertIn("holds %s," % member, result.stderr)
                self.assertIn("nothing was extracted", result.stderr)
                self.assert_nothing_extracted()
        self.assertFalse(os.path.lexists("/tmp/cef-absolute"))

    def unpack(self, folder, name, full=True):
        """Lays the good archive's tree out as |folder|/|name| (without its
        libcef when not |full|: a source-only SDK tree); returns it."""
        with tarfile.open(fileobj=io.BytesIO(GOOD_ARCHIVE)) as tar:
            tar.extractall(folder)
        tree = folder / name
        if tree != folder / FOLDER:
            (folder / FOLDER).rename(tree)
        if not full:
            shutil.rmtree(tree / "Release")
        return tree

    def test_users_own_trees(self):
        preset = self.build / "cef-sdk" / ROOT_NAME

        def at_preset_path():
            tree = self.unpack(self.build / "cef-sdk", ROOT_NAME)
            (tree / "mine.txt").write_text("the user's own file")
            return {}, tree, None

        def other_platform():
            tree = self.unpack(self.work / "win", "cef_binary_3.3359.1774"
                               "_windows32")
            return {"SUBPROCESS_CEF_SDK_ROOT": str(tree)}, None, (
                "for win32, not for linux64")

        def full_and_source_only():
            self.unpack(self.work / "two", ROOT_NAME, full=False)
            full = self.unpack(self.work / "two", FOLDER)
            return {"SUBPROCESS_CEF_SDK_ROOT": str(self.work / "two")}, full, \
                None

        def inside_the_destination():
            self.unpack(self.build / "cef-sdk" / "mine", FOLDER)
            return {"SUBPROCESS_CEF_SDK_ROOT":
                    str(self.build / "cef-sdk" / "mine")}, None, (
                "where this script makes its links")

        def destination_named():
            env, tree, _ = at_preset_path()
            return {"SUBPROCESS_CEF_SDK_ROOT": str(self.build / "cef-sdk")}, \
                tree, None

        cases = [
            # (what, lays out the trees: (environment, the tree that must
            #  be used, or None and a piece of the refusal))
            ("a distribution at the preset path is kept and used",
             at_preset_path),
            ("a tree of another platform is refused", other_platform),
            ("of two trees the full one wins", full_and_source_only),
            ("a tree inside the destination is refused",
             inside_the_destination),
            ("the destination itself named: the tree in place is kept",
             destination_named),
        ]
        for what, lay_out in cases:
            with self.subTest(what):
                shutil.rmtree(self.build, ignore_errors=True)
                for folder in ("win", "two"):
                    shutil.rmtree(self.work / folder, ignore_errors=True)
                env, used, refusal = lay_out()
                url = self.serve({ARCHIVE: GOOD_ARCHIVE,
                                  ARCHIVE + ".sha1": sha1_line(GOOD_ARCHIVE)})
                result = self.get_cef(url, **env)
                requests = self.server.requests
                self.stop_server()
                self.assertEqual([], requests, "nothing is downloaded")
                if refusal:
                    self.assertEqual(1, result.returncode, result.stderr)
                    self.assertIn(refusal, result.stderr)
                    continue
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertEqual(str(preset), result.stdout.strip())
                self.assertEqual(used.resolve(), preset.resolve())
                if used == preset:
                    self.assertFalse(preset.is_symlink())
                    self.assertTrue((preset / "mine.txt").is_file())

    def test_pip_that_never_answers_is_given_up(self):
        # An index that takes connections and never answers; pip retries
        # each wait on its own, and only the deadline ends the whole run.
        with socket.socket() as index:
            index.bind(("127.0.0.1", 0))
            index.listen(16)
            env = {"PIP_INDEX_URL": "http://127.0.0.1:%d/simple/" %
                   index.getsockname()[1],
                   "PIP_CONFIG_FILE": os.devnull, "PIP_FIND_LINKS": "",
                   "PIP_NO_INDEX": ""}
            saved = {name: os.environ.get(name) for name in env}
            limit = fetch_cef.PIP_DEADLINE
            os.environ.update(env)
            del os.environ["PIP_FIND_LINKS"], os.environ["PIP_NO_INDEX"]
            fetch_cef.PIP_DEADLINE = 4
            started = time.monotonic()
            try:
                with self.assertRaises(fetch_cef.FetchError) as refused:
                    fetch_cef.download_wheel("66.0", "manylinux1_x86_64",
                                             self.work)
            finally:
                fetch_cef.PIP_DEADLINE = limit
                for name, value in saved.items():
                    if value is None:
                        os.environ.pop(name, None)
                    else:
                        os.environ[name] = value
        self.assertIn("pip download took longer than its limit of 4 s",
                      str(refused.exception))
        self.assertLess(time.monotonic() - started, 4 + 5)

    def test_what_the_user_made_is_never_replaced(self):
        files = {ARCHIVE: GOOD_ARCHIVE,
                 ARCHIVE + ".sha1": sha1_line(GOOD_ARCHIVE)}
        preset = self.build / "cef-sdk" / ROOT_NAME

        def relinked():
            # A link the script made, which the user then pointed at a
            # distribution of their own (ln -sfn).
            self.assertEqual(0, self.get_cef(self.serve(files)).returncode)
            self.stop_server()
            mine = self.unpack(self.work / "mine", FOLDER)
            (mine / "mine.txt").write_text("the user's own tree")
            preset.unlink()
            preset.symlink_to(mine)
            return [], lambda: self.assertEqual(mine, pathlib.Path(
                os.readlink(preset))), 0

        def folder_with_import_library():
            # Release/ holding only the user's libcef.lib, nothing linked.
            (preset / "Release").mkdir(parents=True)
            (preset / "Release" / "libcef.lib").write_bytes(b"the user's")
            return [], lambda: self.assertEqual(
                b"the user's", (preset / "Release" / "libcef.lib")
                .read_bytes()), 1

        def empty_folder():
            preset.mkdir(parents=True)
            return [], lambda: self.assertTrue(preset.is_dir()), 1

        def distribution_in_the_download_cache():
            cache = self.work / "cache"
            tree = self.unpack(cache, FOLDER)
            (tree / "mine.txt").write_text("the user's own tree")
            return ["--download-cache", str(cache)], lambda: self.assertTrue(
                (tree / "mine.txt").is_file()), 1

        for lay_out in (relinked, folder_with_import_library, empty_folder,
                        distribution_in_the_download_cache):
            with self.subTest(lay_out.__name__):
                shutil.rmtree(self.build, ignore_errors=True)
                shutil.rmtree(self.work / "mine", ignore_errors=True)
                shutil.rmtree(self.work / "cache", ignore_errors=True)
                args, still_there, code = lay_out()
                result = self.get_cef(self.serve(files), args)
                self.stop_server()
                self.assertEqual(code, result.returncode, result.stderr)
                if code:
                    self.assertRegex(result.stderr,
                                     "did not make|was not made by this")
                still_there()


if __name__ == "__main__":
    unittest.main()
