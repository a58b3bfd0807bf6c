#!/usr/bin/env python3
"""Tests scripts/release.py's verdict and its refusals: a vendor's signed
release, anyone's check of it against the commit and the signer it claims,
and each way that check must fail.

A throwaway root CA has two vendors under it, each with an intermediate and
a code-signing leaf in a password-protected PKCS#12: both chains are
valid, so only the pin tells the vendor from the other. The releases run
from a clone of the project whose HEAD holds the work tree under test,
with the minimal route's win32 preset, which builds in seconds; the
shipped win32-sdk route and every signing route are tested in
shipped_release_test.py.
"""

import datetime
import hashlib
import pathlib
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import signing_fixtures  # noqa: E402
from signing_fixtures import PASSWORD  # noqa: E402


class ReleaseTest(signing_fixtures.ReleaseTestCase):
    WORK_PREFIX = "release-test-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.other_vendor = cls.keys.vendor("other", "root")
        cls.no_eku_vendor = cls.keys.vendor(
            "noeku", "root", signing_fixtures.LEAF_WITHOUT_EKU)
        cls.authority = signing_fixtures.TimestampAuthority(cls.keys)
        # {(key, commit): folder} of the releases built so far: a build is
        # the slow step, and the same key and commit give the same bytes.
        cls.signed_releases = {}

    @classmethod
    def tearDownClass(cls):
        cls.authority.stop()
        super().tearDownClass()

    def osslsigncode(self, *args):
        """osslsigncode with |args|, the password read from its file."""
        return subprocess.run(["osslsigncode", *map(str, args)],
                              stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)

    def nested(self, signed, out):
        """|signed| with the other vendor's signature nested in its own,
        and that whole signature extracted as the published one."""
        result = self.osslsigncode(
            "sign", "-nest", "-h", "sha256", "-pkcs12", self.other_vendor,
            "-readpass", self.password_file, "-in", signed, "-out", out)
        self.assertEqual(0, result.returncode, result.stdout)
        p7s = out.with_name(out.name + ".p7s")
        result = self.osslsigncode("extract-signature", "-in", out, "-out",
                                   p7s)
        self.assertEqual(0, result.returncode, result.stdout)
        return out, p7s

    def unsigned_copy(self, name):
        """A copy, in |name|, of one unsigned release of the commit that the
        first test to ask builds; returns the copy and its image's
        SHA-256."""
        cls = type(self)
        if not hasattr(cls, "_unsigned"):
            cls._unsigned = self.work / "unsigned-release"
            result = self.release("build", "--preset", "win32", "--out",
                                  str(cls._unsigned))
            self.assertEqual(0, result.returncode, result.stdout)
        copy = self.work / name
        shutil.copytree(cls._unsigned, copy)
        return copy, signing_fixtures.read_record(copy)["unsigned_sha256"]

    def signed_release(self, name, key=None, commit=None, more=()):
        """The release of |commit| built and signed with |key|, its
        password from a file; built into |name| by the first test that asks
        for it, and read-only to every test."""
        wanted = (str(key or self.vendor), commit or self.commit, more)
        if wanted not in self.signed_releases:
            out = self.work / name
            result = self.release("build", "--preset", "win32", "--commit",
                                  wanted[1], "--out", str(out), "--pkcs12",
                                  wanted[0], "--password-file",
                                  str(self.password_file), *more)
            self.assertEqual(0, result.returncode, result.stdout)
            self.signed_releases[wanted] = out
        return self.signed_releases[wanted]

    def verify(self, signed, signature, *more):
        result = self.release("verify", "--preset", "win32", "--signed",
                              str(signed), "--signature", str(signature),
                              "--commit", self.commit, "--ca-file",
                              str(self.root_ca), *more)
        self.assertNotIn(PASSWORD, result.stdout)
        return result

    def test_signed_release_is_reproduced_and_verified(self):
        # The password from the environment, with compiler flags there that
        # would break the build were they used; every program the release
        # starts is traced with its environment.
        first = self.work / "first"
        trace = self.work / "first.trace"
        result = self.release(
            "build", "--preset", "win32", "--out", str(first), "--pkcs12",
            str(self.vendor), "--password-env", "VENDOR_PASSWORD",
            env={"VENDOR_PASSWORD": PASSWORD,
                 "CXXFLAGS": "-include /nonexistent/flag.h",
                 "CFLAGS": "-include /nonexistent/flag.h",
                 "LDFLAGS": "-Wl,--no-such-option"},
            prefix=signing_fixtures.traced([], trace))
        self.assertEqual(0, result.returncode, result.stdout)
        signing_fixtures.assert_secrets_reached_no_program(
            self, trace, ("osslsigncode", "i686-w64-mingw32-g++-win32", "git",
                          "cmake"), (PASSWORD, "VENDOR_PASSWORD="))
        # The release that holds the password was started again without
        # its variable: the environment block the kernel shows in
        # /proc/<pid>/environ, its execve's, holds neither.
        restarts = [line for line in signing_fixtures.started_programs(trace)
                    if "--password-fd" in line]
        self.assertEqual(1, len(restarts), restarts)
        self.assertNotIn(PASSWORD, restarts[0])
        self.assertNotIn("VENDOR_PASSWORD=", restarts[0])

        # The password from a file signs into the same bytes.
        second = self.signed_release("second")
        for name in ("subprocess.exe", "subprocess.exe.p7s"):
            self.assertEqual((first / name).read_bytes(),
                             (second / name).read_bytes(),
                             "signing again gave another %s" % name)

        record = signing_fixtures.read_record(first)
        self.assertEqual(self.commit, record["commit"])
        self.assertEqual("yes", record["signed"])
        self.assertEqual(self.vendor_fingerprint, record["signer_sha256"])
        self.assertRegex(record["compiler"],
                         r"^/\S+/i686-w64-mingw32-g\+\+-win32 \(i686-w64")
        self.assertRegex(record["linker"], r"i686-w64-mingw32-ld")
        self.assertIn("scripts/get_cef.py (as in the commit)",
                      record["work_tree_scripts"])
        sums = subprocess.run(["sha256sum", "--check", "SHA256SUMS"],
                              cwd=first, stdout=subprocess.PIPE, text=True)
        self.assertEqual(0, sums.returncode, sums.stdout)

        result = self.verify(first / "subprocess.exe",
                             first / "subprocess.exe.p7s", "--signer",
                             self.vendor_fingerprint)
        self.assertEqual(0, result.returncode, result.stdout)
        self.assertTrue(result.stdout.startswith("VERIFIED"), result.stdout)
        for said in ("signer: O=vendor,CN=vendor Code Signing",
                     "signer's SHA-256 fingerprint: " +
                     self.vendor_fingerprint,
                     "issued by: O=vendor,CN=vendor Intermediate CA",
                     "issued by: CN=Release Test Root CA (not in the "
                     "signature)", "rebuild of", "on the rebuild gives it",
                     "verifies against", "the signer is the pinned one"):
            self.assertIn(said, result.stdout)

    def test_each_failed_check_is_named(self):
        genuine = self.signed_release("genuine")
        other_vendor = self.signed_release("other-vendor", self.other_vendor)
        # Another commit, whose image differs: its manifest gains a comment.
        manifest = next((self.clone / "subprocess" / "res").glob(
            "*.manifest"))
        original = manifest.read_bytes()
        manifest.write_bytes(original + b"<!-- another commit -->\n")
        other_commit = signing_fixtures.commit_all(self.clone,
                                                   "another commit")
        try:
            other_build = self.signed_release("other-commit",
                                              commit=other_commit)
        finally:
            subprocess.run(["git", "-C", str(self.clone), "reset", "-q",
                            "--hard", self.commit], check=True)
        # The nested forgery: the vendor's signature of the other commit
        # put on this commit's image (osslsigncode reports the mismatch but
        # writes the file), with a valid signature of the other vendor
        # nested in it.
        unsigned = self.work / "unsigned.exe"
        self.osslsigncode("remove-signature", "-in",
                          genuine / "subprocess.exe", "-out", unsigned)
        mismatched = self.work / "mismatched.exe"
        self.osslsigncode("attach-signature", "-sigin",
                          other_build / "subprocess.exe.p7s", "-in", unsigned,
                          "-out", mismatched)
        self.assertTrue(mismatched.is_file())
        forged, forged_p7s = self.nested(mismatched, self.work / "forged.exe")
        # The genuine build with a second signature nested in its own.
        dual, dual_p7s = self.nested(genuine / "subprocess.exe",
                                     self.work / "dual.exe")
        # A leaf without extended key usage: release.py refuses to sign
        # with it, so the file is signed by osslsigncode itself.
        no_eku = self.work / "no-eku"
        no_eku.mkdir()
        result = self.osslsigncode(
            "sign", "-h", "sha256", "-pkcs12", self.no_eku_vendor, "-readpass",
            self.password_file, "-in", unsigned, "-out",
            no_eku / "subprocess.exe")
        self.assertEqual(0, result.returncode, result.stdout)
        self.osslsigncode("extract-signature", "-in",
                          no_eku / "subprocess.exe", "-out",
                          no_eku / "subprocess.exe.p7s")
        timestamped = self.signed_release(
            "timestamped", more=("--timestamp-url", self.authority.url))
        appended = self.work / "appended.p7s"
        appended.write_bytes(
            (genuine / "subprocess.exe.p7s").read_bytes() + b"\0" * 8)
        pem = self.work / "pem.p7s"
        subprocess.run(["openssl", "pkcs7", "-inform", "DER", "-outform",
                        "PEM", "-in", str(genuine / "subprocess.exe.p7s"),
                        "-out", str(pem)], check=True)
        tampered = self.work / "tampered.exe"
        data = bytearray((genuine / "subprocess.exe").read_bytes())
        data[0x1000] ^= 0x01
        tampered.write_bytes(bytes(data))
        signed = genuine / "subprocess.exe"
        p7s = genuine / "subprocess.exe.p7s"
        pin = ["--signer", self.vendor_fingerprint]
        cases = [
            # (what, signed file, published signature, more arguments,
            #  whether VERIFIED, what is said)
            ("pinned by the certificate file", signed, p7s,
             ["--signer", str(self.keys.path("vendor-leaf.pem"))], True,
             ["held: the signer is the pinned one"]),
            ("another vendor's key, a valid chain",
             other_vendor / "subprocess.exe",
             other_vendor / "subprocess.exe.p7s", pin, False,
             ["failed: the signer is not the pinned one",
              "held: its signature verifies against"]),
            ("a missing .p7s", signed, self.work / "missing.p7s", pin, False,
             ["failed: the published signature %s is missing" % (
                 self.work / "missing.p7s")]),
            ("a flipped byte", tampered, p7s, pin, False,
             ["failed: tampered.exe without its signature is not the "
              "rebuild of", "does not give tampered.exe",
              "failed: its signature does not verify"]),
            ("a signature from another commit", signed,
             other_build / "subprocess.exe.p7s", pin, False,
             ["failed: the published signature subprocess.exe.p7s"]),
            ("no pin", signed, p7s, [], False,
             ["failed: the signer was not pinned",
              "held: its signature verifies against",
              "signer's SHA-256 fingerprint: " + self.vendor_fingerprint]),
            # osslsigncode passes a file when any of its signatures
            # verifies; the pin was read from the outer, failing one.
            ("the nested forgery", forged, forged_p7s, pin, False,
             ["failed: the signature carries a nested signature",
              "failed: the pinned signer's signature does not verify"]),
            # The vendor's own signature is intact, and Windows would judge
            # it alone; but the file carries a second signer, so it is not
            # signed by the vendor alone.
            ("a dual signature of the genuine build", dual, dual_p7s, pin,
             False, ["failed: the signature carries a nested signature",
                     "held: without its signature it is the rebuild"]),
            ("a .p7s with bytes appended", signed, appended, pin, False,
             ["failed: the published signature appended.p7s is not the one "
              "embedded"]),
            ("a .p7s in PEM", signed, pem, pin, False,
             ["failed: the published signature pem.p7s is not the one "
              "embedded"]),
            ("a leaf without extended key usage",
             no_eku / "subprocess.exe", no_eku / "subprocess.exe.p7s",
             ["--signer", self.keys.fingerprint("noeku-leaf")], False,
             ["failed: the pinned signer's certificate is not for code "
              "signing (extended key usage: none)"]),
            ("a timestamp checked against the wrong CA",
             timestamped / "subprocess.exe",
             timestamped / "subprocess.exe.p7s",
             pin + ["--tsa-ca-file", str(self.root_ca)], False,
             ["failed: its timestamp does not verify against"]),
            ("a timestamp checked against its authority's CA",
             timestamped / "subprocess.exe",
             timestamped / "subprocess.exe.p7s",
             pin + ["--tsa-ca-file", str(self.authority.root)], True,
             ["and its timestamp against", "held: it carries one signature"]),
        ]
        for what, signed_file, signature, more, verified, said in cases:
            with self.subTest(what):
                result = self.verify(signed_file, signature, *more)
                self.assertEqual(0 if verified else 1, result.returncode,
                                 result.stdout)
                self.assertTrue(result.stdout.startswith(
                    "VERIFIED" if verified else "NOT VERIFIED"),
                    result.stdout)
                # The verdict names the commit in full.
                self.assertIn("commit %s's build" % self.commit,
                              result.stdout.splitlines()[0])
                for piece in said:
                    self.assertIn(piece, result.stdout)

    def test_signing_certificate_policy_is_kept(self):
        # Keys that sign releases no verifier accepts: each is refused with
        # one line naming why, and no release is left.
        year = datetime.datetime.now(datetime.timezone.utc).year
        cases = [
            # (name, start, end, extensions, what the message says)
            ("expired", "20200101000000Z", "20200102000000Z",
             signing_fixtures.LEAF_EXTENSIONS, "it expired on 2020-01-02"),
            ("not-yet-valid", "%d0101000000Z" % (year + 50),
             "%d0101000000Z" % (year + 51), signing_fixtures.LEAF_EXTENSIONS,
             "it is not valid before %d-01-01" % (year + 50)),
            ("server-auth", "%d0101000000Z" % (year - 1),
             "%d0101000000Z" % (year + 1),
             "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature"
             "\nextendedKeyUsage=serverAuth\n",
             "it is not for code signing (extended key usage: TLS Web "
             "Server Authentication)"),
        ]
        for index, (name, start, end, extensions, said) in enumerate(cases):
            with self.subTest(name):
                key = self.keys.dated_leaf(name, "vendor-intermediate", start,
                                           end, extensions)
                key_options = ["--pkcs12", str(key), "--password-file",
                               str(self.password_file)]
                if index == 0:
                    # Built and refused in one step: no release is left.
                    out = self.work / ("policy-" + name)
                    result = self.release("build", "--preset", "win32",
                                          "--out", str(out), *key_options)
                    self.assertEqual([], sorted(p.name for p in out.iterdir())
                                     if out.exists() else [])
                else:
                    # Signed apart: the release stays unsigned as it was.
                    folder, sha256 = self.unsigned_copy("policy-" + name)
                    before = (folder / "subprocess.exe").read_bytes()
                    result = self.release("sign", "--release", str(folder),
                                          "--image-sha256", sha256,
                                          *key_options)
                    self.assertEqual(before,
                                     (folder / "subprocess.exe").read_bytes())
                    self.assertFalse((folder / "subprocess.exe.p7s").exists())
                self.assertEqual(1, result.returncode, result.stdout)
                self.assertIn("may not sign: " + said, result.stdout)
                self.assertEqual(1, len([line for line in
                                         result.stdout.splitlines()
                                         if line.startswith("release:")]),
                                 result.stdout)

    def test_sign_signs_only_the_image_the_signer_names(self):
        # An unsigned release, then the same folder with its executable and
        # its record's hash line swapped for another program's.
        unsigned, genuine_sha256 = self.unsigned_copy("sign-genuine")
        tampered = self.work / "tampered-release"
        shutil.copytree(unsigned, tampered)
        other = tampered / "subprocess.exe"
        other.write_bytes(other.read_bytes() + b"another program")
        record = (tampered / "BUILD-RECORD").read_text().replace(
            genuine_sha256, hashlib.sha256(other.read_bytes()).hexdigest())
        (tampered / "BUILD-RECORD").write_text(record)
        key = ["--pkcs12", str(self.vendor), "--password-file",
               str(self.password_file)]
        cases = [
            # (folder, the SHA-256 the signer gives, signed, what is said)
            (tampered, genuine_sha256, False,
             "is not the image you mean to sign"),
            (self.work / "missing-release", genuine_sha256, False,
             "is no release folder (no BUILD-RECORD)"),
            (unsigned, genuine_sha256, True, "signed the release"),
        ]
        for folder, sha256, signed, said in cases:
            with self.subTest(folder.name):
                before = (folder / "subprocess.exe").read_bytes() if (
                    folder / "subprocess.exe").exists() else None
                result = self.release("sign", "--release", str(folder),
                                      "--image-sha256", sha256, *key)
                self.assertEqual(0 if signed else 1, result.returncode,
                                 result.stdout)
                self.assertIn(said, result.stdout)
                self.assertNotIn("Traceback", result.stdout)
                if not signed and before is not None:
                    self.assertEqual(before,
                                     (folder / "subprocess.exe").read_bytes())

    def test_bad_input_is_one_clear_message(self):
        wrong_password = self.work / "wrong-password"
        wrong_password.write_text("not the password\n")
        p12 = ["--pkcs12", str(self.vendor)]
        cases = [
            # (arguments, what the message says)
            (p12 + ["--password-file", str(self.work / "no-such-file")],
             "--password-file %s cannot be read" % (
                 self.work / "no-such-file")),
            (["--pkcs12", str(self.work / "missing.p12"), "--password-file",
              str(self.password_file)],
             "--pkcs12 %s: no such file" % (self.work / "missing.p12")),
            (p12 + ["--password-file", str(wrong_password)],
             "osslsigncode could not sign with the key given"),
            (["--pkcs11-module", str(self.work / "no-module.so"),
              "--pkcs11-key", "pkcs11:object=vendor", "--certs",
              str(self.keys.path("vendor-chain.pem")), "--password-file",
              str(self.password_file)],
             "--pkcs11-module %s: no such file" % (
                 self.work / "no-module.so")),
        ]
        # A token: a wrong PIN, and a URI that names no token present.
        token = signing_fixtures.SoftHsmToken(
            self.work / "bad-input-token", self.keys.path("vendor-leaf.key"))
        wrong_pin = self.work / "wrong-pin"
        wrong_pin.write_text("0000\n")
        pkcs11 = ["--pkcs11-module", signing_fixtures.SOFTHSM_MODULE,
                  "--certs", str(self.keys.path("vendor-chain.pem"))]
        cases += [
            (pkcs11 + ["--pkcs11-key", token.key_uri, "--password-file",
                       str(wrong_pin)],
             "osslsigncode could not sign with the key given"),
            (pkcs11 + ["--pkcs11-key",
                       "pkcs11:token=absent;object=vendor;type=private",
                       "--password-file", str(self.password_file)],
             "osslsigncode could not sign with the key given"),
        ]
        for index, (arguments, said) in enumerate(cases):
            with self.subTest(" ".join(arguments[:2]) + " " + said):
                env = {"SOFTHSM2_CONF": str(token.config)}
                out = self.work / "bad-input"
                if "osslsigncode" in said:
                    # Keys that fail only once osslsigncode signs with them:
                    # signed apart, on a copy of one unsigned release.
                    folder, sha256 = self.unsigned_copy("bad-input-%d" %
                                                        index)
                    result = self.release(
                        "sign", "--release", str(folder), "--image-sha256",
                        sha256, *arguments, env=env)
                else:
                    result = self.release("build", "--preset", "win32",
                                          "--out", str(out), *arguments,
                                          env=env)
                self.assertEqual(1, result.returncode, result.stdout)
                self.assertIn(said, result.stdout)
                self.assertNotIn("Traceback", result.stdout)
                self.assertNotIn(PASSWORD, result.stdout)
                self.assertLessEqual(len(result.stdout.strip().splitlines()),
                                     2, result.stdout)
                self.assertEqual([], sorted(p.name for p in out.iterdir())
                                 if out.exists() else [])

    def test_image_depends_only_on_the_commit(self):
        # What would change the image without a trace in the commit: a
        # windows.h that adds a start-up constructor, a compiler launcher
        # that includes it, the resource compiler's language, git's
        # configuration from the environment and a local filter and
        # attributes. Each release gives the same unsigned image.
        extra = self.work / "extra-include"
        extra.mkdir()
        (extra / "windows.h").write_text(
            "#pragma once\n#include_next <windows.h>\n"
            "__attribute__((constructor)) static void Injected(void) {\n"
            "  SetLastError(0x1234);\n}\n")
        launcher = self.work / "launcher.sh"
        launcher.write_text('#!/bin/sh\nexec "$@" -include %s\n' % (
            extra / "windows.h"))
        launcher.chmod(0o755)
        baseline = self.work / "inputs-baseline"
        result = self.release("build", "--preset", "win32", "--out",
                              str(baseline))
        self.assertEqual(0, result.returncode, result.stdout)
        expected = signing_fixtures.read_record(baseline)["unsigned_sha256"]
        git_dir = self.clone / ".git"
        # Every variable at once (each alone changes the image when it is
        # not taken out), and the record names each one taken out.
        variables = {
            "CPATH": str(extra), "CPLUS_INCLUDE_PATH": str(extra),
            "CMAKE_CXX_COMPILER_LAUNCHER": str(launcher),
            "RCFLAGS": "--language=0x407", "GIT_CONFIG_COUNT": "1",
            "GIT_CONFIG_KEY_0": "core.autocrlf", "GIT_CONFIG_VALUE_0": "true"}
        cases = [
            # (what, environment, set up in the clone)
            ("the environment", variables, None),
            ("a local smudge filter", {}, "filter"),
        ]
        for what, env, setup in cases:
            with self.subTest(what):
                if setup == "filter":
                    (git_dir / "info").mkdir(exist_ok=True)
                    (git_dir / "info" / "attributes").write_text(
                        "*.cc filter=injected\n*.rc text eol=crlf\n")
                    subprocess.run(["git", "-C", str(self.clone), "config",
                                    "filter.injected.smudge",
                                    "sed -e 's/return/return (0) +/'"],
                                   check=True)
                out = self.work / ("inputs-" + what.replace(" ", "-"))
                try:
                    result = self.release("build", "--preset", "win32",
                                          "--out", str(out), env=env)
                finally:
                    if setup == "filter":
                        (git_dir / "info" / "attributes").unlink()
                        subprocess.run(["git", "-C", str(self.clone),
                                        "config", "--unset",
                                        "filter.injected.smudge"], check=True)
                self.assertEqual(0, result.returncode, result.stdout)
                record = signing_fixtures.read_record(out)
                self.assertEqual(expected, record["unsigned_sha256"])
                for name in env:
                    self.assertIn(name, record["environment_left_out"])
        # A module the release would import in place of the standard
        # library's, untracked beside its scripts: refused.
        shadow = self.clone / "scripts" / "hashlib.py"
        shadow.write_text("raise SystemExit('the work tree ran me')\n")
        try:
            result = self.release("build", "--preset", "win32", "--out",
                                  str(self.work / "inputs-shadow"))
        finally:
            shadow.unlink()
        self.assertEqual(1, result.returncode, result.stdout)
        self.assertIn("files that git does not track where the release's "
                      "scripts import from (scripts/hashlib.py)",
                      result.stdout)
        self.assertNotIn("ran me", result.stdout)

    def test_half_given_key_options_are_refused(self):
        p12 = str(self.vendor)
        cases = [
            # (arguments, what the message says)
            (["build", "--pkcs11-key", "pkcs11:object=vendor"],
             "--pkcs11-key needs --pkcs11-module"),
            (["build", "--pkcs11-module", signing_fixtures.SOFTHSM_MODULE],
             "--pkcs11-module needs --pkcs11-key and --certs"),
            (["build", "--certs", p12], "--certs given without a key"),
            (["build", "--password-env", "VENDOR_PASSWORD"],
             "--password-env given without a key"),
            (["build", "--timestamp-url", "http://127.0.0.1:9/"],
             "--timestamp-url given without a key"),
            (["sign", "--release", str(self.work), "--image-sha256",
              "0" * 64], "a key is needed"),
        ]
        for arguments, said in cases:
            with self.subTest(" ".join(arguments)):
                out = self.work / "refused"
                if arguments[0] == "build":
                    arguments = arguments + ["--out", str(out)]
                result = self.release(*arguments, env={
                    "VENDOR_PASSWORD": PASSWORD})
                self.assertEqual(1, result.returncode, result.stdout)
                self.assertIn(said, result.stdout)
                self.assertFalse(out.exists())

    def test_uncommitted_changes_are_refused_or_recorded(self):
        touched = self.clone / "subprocess" / "process_id_handoff.cc"
        script = self.clone / "scripts" / "pe_image_check.py"
        originals = {path: path.read_bytes() for path in (touched, script)}
        touched.write_bytes(originals[touched] + b"\n")
        script.write_bytes(originals[script] + b"\n# changed\n")
        try:
            refused = self.release("build", "--preset", "win32", "--out",
                                   str(self.work / "dirty"))
            allowed = self.release("build", "--preset", "win32", "--out",
                                   str(self.work / "allowed"),
                                   "--allow-dirty")
        finally:
            for path, data in originals.items():
                path.write_bytes(data)
        self.assertEqual(1, refused.returncode, refused.stdout)
        self.assertIn("uncommitted changes", refused.stdout)
        self.assertFalse((self.work / "dirty").exists())
        self.assertEqual(0, allowed.returncode, allowed.stdout)
        record = (self.work / "allowed" / "BUILD-RECORD").read_text()
        self.assertIn("uncommitted_changes_left_out: yes", record)
        self.assertIn("scripts/pe_image_check.py (not the "
                      "commit's, SHA-256 ", record)


if __name__ == "__main__":
    unittest.main()
