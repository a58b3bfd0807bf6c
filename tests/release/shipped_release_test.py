#!/usr/bin/env python3
"""Tests the shipped route's release (preset win32-sdk, against CEF's binary
distribution) through every way releasing.md offers to sign it, and a
third party's check of it from another clone at another path, with CEF's
distribution at another path too.

  shipped_release_test.py --preset-image build/win32-sdk/subprocess/subprocess.exe
                          --cef-root <the distribution that build used>
                          [--keep DIR]

With --keep, the signed executable, a copy with one byte flipped and the
root CA's certificate (DER) are left in DIR for the tests that run them
under 32-bit Wine.
"""

import argparse
import hashlib
import pathlib
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import signing_fixtures  # noqa: E402
from signing_fixtures import PASSWORD, PIN  # noqa: E402

ARGS = None
CEF_TREE = "cef_binary_3.3359.1774_windows32"


def sha256_of(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


class ShippedReleaseTest(signing_fixtures.ReleaseTestCase):
    WORK_PREFIX = "shipped-release-"
    ROOT_CA_NAME = "Shipped Test Root CA"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token = signing_fixtures.SoftHsmToken(
            cls.work / "token", cls.keys.path("vendor-leaf.key"))
        cls.authority = signing_fixtures.TimestampAuthority(cls.keys)
        (cls.work / "pin").write_text(PIN + "\n")

    @classmethod
    def tearDownClass(cls):
        cls.authority.stop()
        super().tearDownClass()

    def assert_ran(self, result):
        self.assertEqual(0, result.returncode, result.stdout)
        for secret in (PASSWORD, PIN):
            self.assertNotIn(secret, result.stdout)

    def test_every_signing_route_and_a_check_from_elsewhere(self):
        # The distribution the preset's build used, named to get_cef.py.
        cef = {"SUBPROCESS_CEF_SDK_ROOT": str(ARGS.cef_root)}
        pkcs12 = ["--pkcs12", self.vendor]

        # Unsigned: the preset's own image, byte for byte.
        unsigned = self.work / "unsigned"
        self.assert_ran(self.release("build", "--out", unsigned, env=cef))
        record = signing_fixtures.read_record(unsigned)
        self.assertEqual("win32-sdk", record["preset"])
        self.assertEqual("no", record["signed"])
        self.assertEqual(sha256_of(ARGS.preset_image),
                         sha256_of(unsigned / "subprocess.exe"),
                         "the release's image is not the preset's build")

        # The unsigned release signed afterwards, by each route. A build
        # signed in one step is release_verdict's: the same code takes the
        # password out of the environment before the build's first program.
        routes = {
            "pkcs12-env": [*pkcs12, "--password-env", "VENDOR_PASSWORD"],
            "pkcs12-file": [*pkcs12, "--password-file",
                            self.password_file],
            "pkcs11": ["--pkcs11-module", signing_fixtures.SOFTHSM_MODULE,
                       "--pkcs11-key", self.token.key_uri, "--certs",
                       self.keys.path("vendor-chain.pem"), "--password-file",
                       self.work / "pin"],
            # A PKCS#12 without the intermediate, which --certs adds.
            "pkcs12-intermediate-apart": [
                "--pkcs12", self.keys.path("vendor-leaf-only.p12"),
                "--certs", self.keys.path("vendor-intermediate.pem"),
                "--password-file", self.password_file],
            "pkcs12-timestamp": [
                *pkcs12, "--password-file", self.password_file,
                "--timestamp-url", self.authority.url],
        }
        # The signer names the image they mean to sign.
        image_sha256 = hashlib.sha256(
            (unsigned / "subprocess.exe").read_bytes()).hexdigest()
        for route, options in routes.items():
            folder = self.work / route
            shutil.copytree(unsigned, folder)
            trace = self.work / (route + ".trace")
            env = {"SOFTHSM2_CONF": str(self.token.config)}
            if "--password-env" in options:
                env["VENDOR_PASSWORD"] = PASSWORD
            self.assert_ran(self.release(
                "sign", "--release", folder, "--image-sha256", image_sha256,
                *options, env=env,
                prefix=signing_fixtures.traced([], trace)))
            signing_fixtures.assert_secrets_reached_no_program(
                self, trace, ("osslsigncode",),
                (PASSWORD, PIN, "VENDOR_PASSWORD="))
            record = signing_fixtures.read_record(folder)
            self.assertEqual("yes", record["signed"], route)
            self.assertEqual(self.vendor_fingerprint, record["signer_sha256"],
                             route)
            chain = subprocess.run(
                ["osslsigncode", "verify", "-CAfile", str(self.root_ca),
                 "-TSA-CAfile", str(self.authority.root), "-in",
                 str(folder / "subprocess.exe")], stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, text=True)
            self.assertEqual(0, chain.returncode, "%s: %s" % (route,
                                                             chain.stdout))
            sums = subprocess.run(["sha256sum", "--check", "SHA256SUMS"],
                                  cwd=folder, stdout=subprocess.PIPE,
                                  text=True)
            self.assertEqual(0, sums.returncode, sums.stdout)
        self.assertEqual(1, self.authority.requests)
        # One key and one time: the same bytes from the file, the
        # environment and the token.
        signed = self.work / "pkcs12-env"
        for route in ("pkcs12-file", "pkcs11"):
            for name in ("subprocess.exe", "subprocess.exe.p7s"):
                self.assertEqual((signed / name).read_bytes(),
                                 (self.work / route / name).read_bytes(),
                                 "%s gave another %s" % (route, name))

        # A third party: another clone at another path, and CEF's
        # distribution copied to another path of theirs.
        elsewhere = self.work / "a third party" / "elsewhere"
        elsewhere.mkdir(parents=True)
        their_clone = elsewhere / "their-clone"
        subprocess.run(["git", "clone", "--quiet", str(self.clone),
                        str(their_clone)], check=True)
        their_cef = elsewhere / "cef" / CEF_TREE
        shutil.copytree(ARGS.cef_root, their_cef, symlinks=False,
                        ignore=shutil.ignore_patterns(".assembled-by-*"))
        timestamped = self.work / "pkcs12-timestamp"
        result = self.release(
            "verify", "--signed", timestamped / "subprocess.exe",
            "--signature", timestamped / "subprocess.exe.p7s", "--commit",
            self.commit, "--signer", self.vendor_fingerprint, "--ca-file",
            self.root_ca, "--tsa-ca-file", self.authority.root,
            "--record", timestamped / "BUILD-RECORD", clone=their_clone,
            env={"SUBPROCESS_CEF_SDK_ROOT": str(their_cef.parent)})
        self.assertEqual(0, result.returncode, result.stdout)
        self.assertTrue(result.stdout.startswith("VERIFIED"), result.stdout)
        self.assertIn("the signer is the pinned one", result.stdout)
        self.assertIn("on the rebuild gives it, byte for byte", result.stdout)
        # Their copy of CEF's distribution is the vendor's, file for file.
        self.assertIn("the rebuild's CEF files are the ones the build "
                      "record names", result.stdout)
        self.assertIn("and its timestamp against", result.stdout)
        linked = their_clone / "build" / "cef-sdk" / CEF_TREE
        self.assertEqual(their_cef.resolve(), linked.resolve(),
                         "their rebuild did not use their distribution")

        if ARGS.keep:
            ARGS.keep.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(signed / "subprocess.exe",
                            ARGS.keep / "subprocess.exe")
            data = bytearray((signed / "subprocess.exe").read_bytes())
            data[0x1000] ^= 0x01
            (ARGS.keep / "flipped.exe").write_bytes(bytes(data))
            shutil.copyfile(self.keys.der("root"), ARGS.keep / "root.der")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--preset-image", type=pathlib.Path, required=True)
    parser.add_argument("--cef-root", type=pathlib.Path, required=True)
    parser.add_argument("--keep", type=pathlib.Path)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
