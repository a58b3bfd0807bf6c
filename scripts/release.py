#!/usr/bin/env python3
"""Makes a release of the sub-process executable, signed with the vendor's
key, and checks a signed executable against the commit it claims.

  release.py build [--out DIR] [--commit REV] [--allow-dirty]
                   [--pkcs12 FILE | --pkcs11-module MODULE --pkcs11-key URI
                    --certs CHAIN.pem]
                   [--password-file FILE | --password-env NAME]
                   [--timestamp-url URL]
  release.py verify --signed FILE --commit REV [--signature FILE.p7s]
                    [--ca-file FILE]

`build` builds the commit (HEAD by default) from its own files, exported
from git into a scratch folder, checks the image as the tests do, and
writes a release folder: subprocess.exe, with a key also
subprocess.exe.p7s (the detached signature), SHA256SUMS and BUILD-RECORD.
The signing time is the commit's time, so that signing one commit with one
key again gives the same bytes. A password or PIN is read from a file or
the environment and reaches osslsigncode through a pipe, never on a
command line.

`verify` rebuilds the commit the same way, takes the signature off the
signed file and compares the bytes with the rebuild, puts the published
signature on the rebuild and compares that with the signed file, and checks
the signature against a CA file or the system's store. It prints one
verdict and exits with 0 only when every check held.

docs/releasing.md tells how a vendor and anyone else use it.
"""

import argparse
import contextlib
import hashlib
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

import pe_image

PROJECT = pathlib.Path(__file__).resolve().parent.parent
# The tests' checks of a Windows image, which a release passes too.
PE_IMAGE_CHECK = PROJECT / "tests" / "shipped_image" / "pe_image_check.py"
# What the executable is built from; the tests are not part of the image.
PRODUCT_PATHS = ["CMakeLists.txt", "cmake", "cef_minimal", "cef_sdk",
                 "subprocess"]
# preset: (toolchain file, CEF platform or None for the minimal route,
#          pe_image_check.py route)
PRESETS = {
    "win32-sdk": ("cmake/mingw-w64-i686.cmake", "win32", "sdk"),
    "win32": ("cmake/mingw-w64-i686.cmake", None, "minimal"),
}
TOOLS = ["i686-w64-mingw32-g++", "i686-w64-mingw32-ld", "cmake",
         "osslsigncode"]


class ReleaseError(Exception):
    """A step failed; the text says which and why."""


def attempt(command, **options):
    """Runs |command| and returns its result, with its output and errors
    together in |stdout|."""
    return subprocess.run([str(part) for part in command],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **options)


def run(command, **options):
    """Runs |command|; its output is shown only when it fails."""
    result = attempt(command, **options)
    if result.returncode != 0:
        raise ReleaseError("%s failed:\n%s" % (os.path.basename(
            str(command[0])), result.stdout))
    return result.stdout


def git(*args):
    return run(["git", "-C", PROJECT, *args]).strip()


def first_line(command):
    try:
        return run(command).splitlines()[0].strip()
    except (ReleaseError, OSError, IndexError):
        return "not found"


def sha256_of(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def reasons(output):
    """The lines of osslsigncode's |output| that say why it failed."""
    lines = [line.strip() for line in output.splitlines()
             if any(word in line.lower() for word in
                    ("error", "fail", "mismatch", "unable", "invalid"))]
    return "; ".join(lines[:4]) or output.strip()[-300:]


def check_image(image, route):
    """Checks |image| as the tests do, and that a signature can be taken
    off it again byte for byte: osslsigncode pads the file to 8 bytes and
    fills in the PE checksum when it signs, and gives back what it took
    off only where both were so already."""
    run([sys.executable, PE_IMAGE_CHECK,
         "--machine", "i386", "--route", route, image])
    pe = pe_image.PeImage(image)
    if len(pe.data) % 8:
        raise ReleaseError("%s is %d bytes, not a multiple of 8: a signature "
                           "taken off would not give it back" % (image,
                                                                len(pe.data)))
    if pe.checksum != pe.computed_checksum():
        raise ReleaseError("%s has PE checksum %#x, not %#x: a signature "
                           "taken off would not give it back" % (
                               image, pe.checksum, pe.computed_checksum()))


def cef_root_for(platform):
    """CEF's distribution for |platform|, where get_cef.py puts it."""
    return pathlib.Path(run([sys.executable, PROJECT / "scripts" /
                             "get_cef.py", "--platform", platform])
                        .strip().splitlines()[-1])


def build_commit(commit, preset, work):
    """Builds |commit| with |preset|'s toolchain in |work| from the files
    git holds for it; returns the unsigned image and what it was built
    against."""
    toolchain, cef_platform, route = PRESETS[preset]
    source, build = work / "source", work / "build"
    source.mkdir(parents=True)
    archive = subprocess.run(
        ["git", "-C", str(PROJECT), "archive", "--format=tar", commit,
         *PRODUCT_PATHS], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if archive.returncode != 0:
        raise ReleaseError("git archive %s failed: %s" % (
            commit, archive.stderr.decode(errors="replace")))
    subprocess.run(["tar", "-x", "-C", str(source)], input=archive.stdout,
                   check=True)
    configure = ["cmake", "-S", source, "-B", build, "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=Release", "-DSUBPROCESS_BUILD_TESTS=OFF",
                 "-DCMAKE_TOOLCHAIN_FILE=%s" % (source / toolchain)]
    against = {"preset": preset}
    if cef_platform:
        cef_root = cef_root_for(cef_platform)
        configure.append("-DCEF_ROOT=%s" % cef_root)
        against.update(cef_distribution(cef_root))
    run(configure)
    run(["cmake", "--build", build, "--target", "subprocess"])
    image = build / "subprocess" / "subprocess.exe"
    check_image(image, route)
    return image, against


def cef_distribution(cef_root):
    """The distribution's name, the SHA-1 of the archive it came from when
    get_cef.py downloaded it, and that of its libcef.dll."""
    resolved = cef_root.resolve()
    record = {"cef_distribution": resolved.name,
              "libcef_dll_sha1": hashlib.sha1(
                  (resolved / "Release" / "libcef.dll").read_bytes())
              .hexdigest()}
    sha1_file = resolved.parent / (resolved.name + ".tar.bz2.sha1")
    if sha1_file.is_file():
        record["cef_archive_sha1"] = sha1_file.read_text().strip()
    return record


@contextlib.contextmanager
def secret_pipe(secret):
    """A path that reads |secret| once, through a pipe this process holds:
    the secret is never written to disk nor put on a command line."""
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, secret.encode() + b"\n")
        os.close(write_end)
        write_end = None
        yield "/dev/fd/%d" % read_end, read_end
    finally:
        if write_end is not None:
            os.close(write_end)
        os.close(read_end)


def read_secret(args):
    if args.password_file:
        return pathlib.Path(args.password_file).read_text().rstrip("\r\n")
    if args.password_env:
        if args.password_env not in os.environ:
            raise ReleaseError("the environment has no %s" % args.password_env)
        return os.environ[args.password_env]
    return None


def sign(unsigned, signed, args, signing_time):
    """Signs |unsigned| into |signed| with SHA-256, the certificate chain
    embedded and the signing time fixed."""
    command = ["osslsigncode", "sign", "-h", "sha256",
               "-time", str(signing_time)]
    if args.pkcs12:
        command += ["-pkcs12", args.pkcs12]
        if args.certs:
            command += ["-ac", args.certs]
    else:
        command += ["-pkcs11module", args.pkcs11_module,
                    "-key", args.pkcs11_key, "-certs", args.certs]
    if args.timestamp_url:
        command += ["-ts", args.timestamp_url]
    secret = read_secret(args)
    with contextlib.ExitStack() as stack:
        fds = ()
        if secret is not None:
            path, fd = stack.enter_context(secret_pipe(secret))
            command += ["-readpass", path]
            fds = (fd,)
        run(command + ["-in", unsigned, "-out", signed], pass_fds=fds)


def extract_signature(signed, p7s):
    """Writes |signed|'s signature to |p7s| as DER PKCS#7. osslsigncode 2.5
    writes the PE certificate table's entry, whose 8-byte header (length,
    revision 2.0, PKCS#7 type) comes before the PKCS#7; 2.9 writes the
    PKCS#7 alone. The published file is the same either way."""
    raw = p7s.with_name(p7s.name + ".extracted")
    run(["osslsigncode", "extract-signature", "-in", signed, "-out", raw])
    data = raw.read_bytes()
    raw.unlink()
    length, revision, kind = struct.unpack_from("<IHH", data)
    if revision == 0x0200 and kind == 0x0002 and length <= len(data):
        der = data[8:length]
        # The entry is padded to 8 bytes: the DER says how long it is.
        data = der[:der_length(der)]
    p7s.write_bytes(data)


def certificate_entry(der):
    """|der| as the PE certificate table's entry that osslsigncode 2.5's
    attach-signature reads: the header, the PKCS#7 and padding to 8
    bytes."""
    length = (8 + len(der) + 7) // 8 * 8
    return (struct.pack("<IHH", length, 0x0200, 0x0002) + der +
            b"\0" * (length - 8 - len(der)))


def attach_signature(signature, unsigned, out, ca, scratch):
    """Puts the published DER |signature| on |unsigned| as |out|; returns
    osslsigncode's result. 2.5 takes only a certificate table entry."""
    def attach(sigin):
        return attempt(["osslsigncode", "attach-signature", "-sigin", sigin,
                        *ca, "-in", unsigned, "-out", out])

    result = attach(signature)
    if result.returncode == 0 or "Unable to extract" not in result.stdout:
        return result
    entry = scratch / "signature-entry.bin"
    entry.write_bytes(certificate_entry(signature.read_bytes()))
    return attach(entry)


def der_length(der):
    """How many bytes the DER value at the start of |der| takes."""
    if der[1] < 0x80:
        return 2 + der[1]
    count = der[1] & 0x7F
    return 2 + count + int.from_bytes(der[2:2 + count], "big")


def write_sums(folder):
    lines = ["%s  %s\n" % (sha256_of(path), path.name)
             for path in sorted(folder.iterdir()) if path.name != "SHA256SUMS"]
    (folder / "SHA256SUMS").write_text("".join(lines))


def release(args):
    commit = git("rev-parse", "--verify", args.commit + "^{commit}")
    changes = git("status", "--porcelain", "--untracked-files=no")
    if changes and not args.allow_dirty:
        raise ReleaseError(
            "the work tree has uncommitted changes, which a release of %s "
            "would not hold; commit them, or pass --allow-dirty to release "
            "the commit as it is:\n%s" % (commit[:12], changes))
    if args.pkcs11_module and not (args.pkcs11_key and args.certs):
        raise ReleaseError("--pkcs11-module needs --pkcs11-key and --certs")
    out = pathlib.Path(args.out or PROJECT / "build" / "release" / commit[:12])
    if out.exists() and any(out.iterdir()):
        raise ReleaseError("%s is not empty; a release never overwrites "
                           "another" % out)
    signing_time = int(git("show", "-s", "--format=%ct", commit))
    with tempfile.TemporaryDirectory(prefix="release-") as scratch:
        unsigned, record = build_commit(commit, args.preset,
                                        pathlib.Path(scratch))
        out.mkdir(parents=True, exist_ok=True)
        shipped = out / "subprocess.exe"
        if args.pkcs12 or args.pkcs11_module:
            sign(unsigned, shipped, args, signing_time)
            extract_signature(shipped, out / "subprocess.exe.p7s")
        else:
            shutil.copyfile(unsigned, shipped)
        record.update({
            "commit": commit,
            "uncommitted_changes_left_out": "yes" if changes else "no",
            "unsigned_sha256": sha256_of(unsigned),
            "signed": "yes" if shipped.read_bytes() !=
                      pathlib.Path(unsigned).read_bytes() else "no",
            "signing_time": str(signing_time),
        })
    for tool in TOOLS:
        record[tool] = first_line([tool, "--version"])
    (out / "BUILD-RECORD").write_text("".join(
        "%s: %s\n" % item for item in record.items()))
    write_sums(out)
    print("release of %s in %s" % (commit[:12], out))


def verify(args):
    """Returns the verdict's lines and whether every check held."""
    commit = git("rev-parse", "--verify", args.commit + "^{commit}")
    signed = pathlib.Path(args.signed).resolve()
    ca = ["-CAfile", args.ca_file] if args.ca_file else []
    held, failed = [], []
    with tempfile.TemporaryDirectory(prefix="release-verify-") as scratch:
        scratch = pathlib.Path(scratch)
        rebuilt, _ = build_commit(commit, args.preset, scratch / "rebuild")
        rebuilt_bytes = rebuilt.read_bytes()

        taken_off = scratch / "taken-off.exe"
        result = attempt(["osslsigncode", "remove-signature", "-in", signed,
                          "-out", taken_off])
        if result.returncode != 0 or not taken_off.is_file():
            failed.append("the signature could not be taken off %s: %s" % (
                signed.name, reasons(result.stdout)))
        elif taken_off.read_bytes() != rebuilt_bytes:
            failed.append("%s without its signature is not the rebuild of "
                          "%s (SHA-256 %s, rebuilt %s)" % (
                              signed.name, commit[:12],
                              sha256_of(taken_off), sha256_of(rebuilt)))
        else:
            held.append("without its signature it is the rebuild of %s, "
                        "byte for byte" % commit[:12])

        signature = pathlib.Path(args.signature) if args.signature else None
        if signature:
            attached = scratch / "attached.exe"
            result = attach_signature(signature, rebuilt, attached, ca,
                                      scratch)
            if result.returncode != 0 or not attached.is_file():
                failed.append("the published signature %s does not fit the "
                              "rebuild: %s" % (signature.name,
                                               reasons(result.stdout)))
            elif attached.read_bytes() != signed.read_bytes():
                failed.append("the published signature %s put on the rebuild "
                              "does not give %s" % (signature.name,
                                                    signed.name))
            else:
                held.append("the published signature on the rebuild gives "
                            "it, byte for byte")

        result = attempt(["osslsigncode", "verify", *ca, "-in", signed])
        if result.returncode != 0:
            failed.append("its signature does not verify against %s: %s" % (
                args.ca_file or "the system's certificate store",
                reasons(result.stdout)))
        else:
            held.append("its signature verifies against %s" % (
                args.ca_file or "the system's certificate store"))
    return held, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    build = commands.add_parser("build", help="make a release")
    build.add_argument("--commit", default="HEAD")
    build.add_argument("--out", help="the release folder (new or empty)")
    build.add_argument("--allow-dirty", action="store_true",
                       help="release the commit though the work tree has "
                            "uncommitted changes")
    key = build.add_mutually_exclusive_group()
    key.add_argument("--pkcs12", help="the vendor's key and certificates")
    key.add_argument("--pkcs11-module", help="a PKCS#11 module (a token)")
    build.add_argument("--pkcs11-key", help="the key's PKCS#11 URI")
    build.add_argument("--certs", help="the certificate chain (PEM): with "
                       "--pkcs11-module the leaf and intermediates, with "
                       "--pkcs12 intermediates it does not hold")
    secret = build.add_mutually_exclusive_group()
    secret.add_argument("--password-file",
                        help="a file holding the password or PIN")
    secret.add_argument("--password-env", metavar="NAME",
                        help="an environment variable holding it")
    build.add_argument("--timestamp-url", help="an RFC 3161 timestamp server")
    check = commands.add_parser("verify",
                                help="check a signed executable")
    check.add_argument("--signed", required=True)
    check.add_argument("--commit", required=True)
    check.add_argument("--signature", help="the published .p7s")
    check.add_argument("--ca-file", help="the CA to verify against; by "
                       "default the system's store")
    for sub in (build, check):
        sub.add_argument("--preset", choices=sorted(PRESETS),
                         default="win32-sdk",
                         help="win32-sdk is the shipped build")
    args = parser.parse_args()
    try:
        if args.command == "build":
            release(args)
            return 0
        held, failed = verify(args)
    except ReleaseError as error:
        print("release: %s" % error, file=sys.stderr)
        return 1
    if failed:
        print("NOT VERIFIED: %s is not shown to be commit %s's build, "
              "signed:" % (args.signed, args.commit))
        for line in failed:
            print("  failed: %s" % line)
        for line in held:
            print("  held: %s" % line)
        return 1
    print("VERIFIED: %s is commit %s's build, signed:" % (args.signed,
                                                           args.commit))
    for line in held:
        print("  %s" % line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
