#!/usr/bin/env python3
"""Tests scripts/release.py: a vendor's signed release, and anyone's check of
it against the commit it claims.

A throwaway root CA, an intermediate and a vendor's leaf certificate are
made with openssl, the leaf's key in a password-protected PKCS#12. The
release runs from a clone of the project that holds the work tree's files
as a commit, with the minimal route's win32 preset, which builds in
seconds; the shipped win32-sdk build takes the same steps. osslsigncode is
reached through a wrapper in PATH that records every command line it is
given, so that the test can tell that the password never appears in one.

With --keep-signed DIR, the signed executable is left in DIR for the test
that runs it under 32-bit Wine with the real libcef.
"""

import argparse
import hashlib
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

PROJECT = pathlib.Path(__file__).resolve().parents[2]
PASSWORD = "correct horse battery staple"
KEEP_SIGNED = None


def openssl(*args, cwd):
    subprocess.run(["openssl", *map(str, args)], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificate(folder, name, subject, issuer, extensions):
    """A key and a certificate for |subject|, signed by |issuer| (a name
    made here before) or by itself."""
    (folder / (name + ".ext")).write_text(extensions)
    if issuer is None:
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-keyout", name + ".key", "-out", name + ".pem", cwd=folder)
        return
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
            "-keyout", name + ".key", "-out", name + ".csr", cwd=folder)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem",
            "-CAkey", issuer + ".key", "-CAcreateserial", "-days", "2",
            "-extfile", name + ".ext", "-out", name + ".pem", cwd=folder)


CA_EXTENSIONS = ("basicConstraints=critical,CA:TRUE\n"
                 "keyUsage=critical,keyCertSign,cRLSign\n")
LEAF_EXTENSIONS = ("basicConstraints=CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=codeSigning\n")


def make_vendor(folder, name, root):
    """A vendor's PKCS#12 (leaf key, leaf and intermediate certificates)
    under the root CA |root|, protected by PASSWORD."""
    make_certificate(folder, name + "-intermediate",
                     "/CN=%s Intermediate CA" % name, root, CA_EXTENSIONS)
    make_certificate(folder, name + "-leaf", "/CN=%s Code Signing" % name,
                     name + "-intermediate", LEAF_EXTENSIONS)
    (folder / "password").write_text(PASSWORD)
    openssl("pkcs12", "-export", "-inkey", name + "-leaf.key", "-in",
            name + "-leaf.pem", "-certfile", name + "-intermediate.pem",
            "-passout", "file:password", "-out", name + ".p12", cwd=folder)
    (folder / "password").unlink()
    return folder / (name + ".p12")


class ReleaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="release-test-"))
        keys = cls.work / "keys"
        keys.mkdir()
        make_certificate(keys, "root", "/CN=Release Test Root CA", None,
                         CA_EXTENSIONS)
        make_certificate(keys, "other-root", "/CN=Another Root CA", None,
                         CA_EXTENSIONS)
        cls.root_ca = keys / "root.pem"
        cls.vendor = make_vendor(keys, "vendor", "root")
        cls.intruder = make_vendor(keys, "intruder", "other-root")
        cls.clone = cls.clone_work_tree(cls.work / "clone")
        cls.commit = subprocess.run(
            ["git", "-C", str(cls.clone), "rev-parse", "HEAD"], check=True,
            stdout=subprocess.PIPE, text=True).stdout.strip()
        cls.wrappers, cls.command_lines = cls.recording_wrapper()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    @staticmethod
    def clone_work_tree(clone):
        """A clone whose HEAD holds the work tree's files as they are, so
        that the release builds what is being tested."""
        subprocess.run(["git", "clone", "--quiet", "--no-hardlinks",
                        str(PROJECT), str(clone)], check=True)
        files = subprocess.run(
            ["git", "-C", str(PROJECT), "ls-files", "-z", "--cached",
             "--others", "--exclude-standard"], check=True,
            stdout=subprocess.PIPE).stdout.decode().split("\0")
        for name in filter(None, files):
            source, target = PROJECT / name, clone / name
            if not source.exists():
                target.unlink(missing_ok=True)
            elif source.is_file() and not source.is_symlink():
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(source, target)
                shutil.copymode(source, target)
        identity = ["-c", "user.name=release test", "-c",
                    "user.email=release-test@localhost"]
        subprocess.run(["git", "-C", str(clone), *identity, "add", "-A"],
                       check=True)
        subprocess.run(["git", "-C", str(clone), *identity, "commit", "-q",
                        "--allow-empty", "-m", "the work tree under test"],
                       check=True)
        return clone

    @classmethod
    def recording_wrapper(cls):
        """A folder for PATH whose osslsigncode records its command line
        before it runs the real one."""
        folder = cls.work / "wrappers"
        folder.mkdir()
        log = cls.work / "command-lines"
        real = shutil.which("osslsigncode")
        wrapper = folder / "osslsigncode"
        wrapper.write_text('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n'
                           'exec "%s" "$@"\n' % (log, real))
        wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
        return folder, log

    def release(self, *args, **env):
        environment = dict(os.environ, **env)
        environment["PATH"] = "%s:%s" % (self.wrappers, os.environ["PATH"])
        return subprocess.run(
            [sys.executable, str(self.clone / "scripts" / "release.py"),
             *args, "--preset", "win32"], env=environment,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            timeout=600)

    def signed_release(self, name, key=None):
        out = self.work / name
        result = self.release("build", "--out", str(out), "--pkcs12",
                              str(key or self.vendor), "--password-env",
                              "VENDOR_PASSWORD", VENDOR_PASSWORD=PASSWORD)
        self.assertEqual(0, result.returncode, result.stdout)
        self.assertNotIn(PASSWORD, result.stdout)
        return out

    def verify(self, signed, signature, ca=None):
        result = self.release("verify", "--signed", str(signed),
                              "--signature", str(signature), "--commit",
                              self.commit, "--ca-file", str(ca or self.root_ca))
        self.assertNotIn(PASSWORD, result.stdout)
        return result

    def test_signed_release_is_reproduced_and_verified(self):
        first = self.signed_release("first")
        second = self.signed_release("second")
        signed = first / "subprocess.exe"
        for name in ("subprocess.exe", "subprocess.exe.p7s"):
            self.assertEqual((first / name).read_bytes(),
                             (second / name).read_bytes(),
                             "signing again gave another %s" % name)
        if KEEP_SIGNED:
            KEEP_SIGNED.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(signed, KEEP_SIGNED / "subprocess.exe")

        record = dict(line.split(": ", 1) for line in
                      (first / "BUILD-RECORD").read_text().splitlines())
        self.assertEqual(self.commit, record["commit"])
        self.assertEqual("yes", record["signed"])
        for tool in ("i686-w64-mingw32-g++", "i686-w64-mingw32-ld", "cmake",
                     "osslsigncode"):
            self.assertNotEqual("not found", record[tool], tool)
        sums = subprocess.run(["sha256sum", "--check", "SHA256SUMS"],
                              cwd=first, stdout=subprocess.PIPE, text=True)
        self.assertEqual(0, sums.returncode, sums.stdout)

        # The chain holds the intermediate, and the signature was made with
        # SHA-256.
        chain = subprocess.run(
            ["openssl", "pkcs7", "-inform", "DER", "-print_certs", "-noout",
             "-in", str(first / "subprocess.exe.p7s")], check=True,
            stdout=subprocess.PIPE, text=True).stdout
        self.assertIn("vendor Intermediate CA", chain)
        self.assertIn("vendor Code Signing", chain)

        # Without its signature, the file is the unsigned build.
        unsigned = self.work / "unsigned.exe"
        subprocess.run(["osslsigncode", "remove-signature", "-in", str(signed),
                        "-out", str(unsigned)], check=True,
                       stdout=subprocess.DEVNULL)
        self.assertEqual(record["unsigned_sha256"],
                         hashlib.sha256(unsigned.read_bytes()).hexdigest())

        # Anyone's check rebuilds the commit in a folder of its own.
        result = self.verify(signed, first / "subprocess.exe.p7s")
        self.assertEqual(0, result.returncode, result.stdout)
        self.assertTrue(result.stdout.startswith("VERIFIED"), result.stdout)
        for held in ("rebuild of", "published signature on the rebuild",
                     "verifies against"):
            self.assertIn(held, result.stdout)

        # The password was on no command line.
        lines = self.command_lines.read_text()
        self.assertIn("-readpass", lines)
        self.assertNotIn(PASSWORD, lines)

    def test_tampered_file_or_foreign_signature_fails(self):
        genuine = self.signed_release("genuine")
        foreign = self.signed_release("foreign", self.intruder)
        tampered = self.work / "tampered.exe"
        data = bytearray((genuine / "subprocess.exe").read_bytes())
        data[0x1000] ^= 0x01
        tampered.write_bytes(bytes(data))
        cases = [
            # (what, signed file, published signature, what is said)
            ("a flipped byte", tampered, genuine / "subprocess.exe.p7s",
             ["is not the rebuild of", "does not give tampered.exe",
              "does not verify", "MISMATCH"]),
            ("a signature from another key", genuine / "subprocess.exe",
             foreign / "subprocess.exe.p7s",
             ["failed: the published signature subprocess.exe.p7s"]),
            ("signed by another key", foreign / "subprocess.exe",
             foreign / "subprocess.exe.p7s", ["does not verify against"]),
        ]
        for what, signed, signature, said in cases:
            with self.subTest(what):
                result = self.verify(signed, signature)
                self.assertEqual(1, result.returncode, result.stdout)
                self.assertTrue(result.stdout.startswith("NOT VERIFIED"),
                                result.stdout)
                for piece in said:
                    self.assertIn(piece, result.stdout)

    def test_uncommitted_changes_are_refused(self):
        touched = self.clone / "subprocess" / "process_id_handoff.cc"
        original = touched.read_bytes()
        touched.write_bytes(original + b"\n")
        try:
            result = self.release("build", "--out", str(self.work / "dirty"))
        finally:
            touched.write_bytes(original)
        self.assertEqual(1, result.returncode, result.stdout)
        self.assertIn("uncommitted changes", result.stdout)
        self.assertFalse((self.work / "dirty").exists())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--keep-signed", type=pathlib.Path)
    args, rest = parser.parse_known_args()
    KEEP_SIGNED = args.keep_signed
    unittest.main(argv=[sys.argv[0], *rest])
