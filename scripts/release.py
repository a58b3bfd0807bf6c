#!/usr/bin/env python3
"""Makes a release of the sub-process executable, signed with the vendor's
key, and checks a signed executable against the commit it claims and the
signer it names.

  release.py build [--out DIR] [--commit REV] [--allow-dirty] [KEY]
  release.py sign --release DIR KEY
  release.py verify --signed FILE --signature FILE.p7s --commit REV
                    --signer SHA256|CERT [--ca-file FILE]
                    [--tsa-ca-file FILE]

  KEY: (--pkcs12 FILE [--certs CHAIN.pem]
        | --pkcs11-module MODULE --pkcs11-key URI --certs CHAIN.pem)
       [--password-file FILE | --password-env NAME] [--timestamp-url URL]

`build` builds the commit (HEAD by default) from its own files, exported
from git into a scratch folder, checks the image as the tests do, and
writes a release folder: subprocess.exe, with a key also
subprocess.exe.p7s (the detached signature), SHA256SUMS and BUILD-RECORD.
`sign` signs such a folder made without a key, on another machine perhaps.
The signing time is the commit's time, so that signing one commit with one
key again gives the same bytes. A password or PIN is read from a file or
the environment, taken out of the environment before any other program
starts, and reaches osslsigncode through a pipe, never on a command line.

`verify` rebuilds the commit the same way, takes the signature off the
signed file and compares the bytes with the rebuild, puts the published
signature on the rebuild and compares that with the signed file, checks
the signature against a CA file or the system's store, and compares the
signer's certificate with the one the vendor published. It prints who
signed and one verdict, and exits with 0 only when every check ran and
held.

docs/releasing.md tells how a vendor and anyone else use it.
"""

import sys

# Python puts this script's folder first on the module path, so that a file
# there, tracked or not, named like a module of the standard library
# (hashlib.py) would be imported in its place, inside the process that
# holds the secret. The folder goes last: only this project's own modules
# (code_signature, pe_image) are found there.
_SCRIPTS = sys.path.pop(0)
sys.path.append(_SCRIPTS)

import argparse  # noqa: E402
import contextlib  # noqa: E402
import datetime  # noqa: E402
import hashlib  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402

import code_signature  # noqa: E402
import pe_image  # noqa: E402

PROJECT = pathlib.Path(__file__).resolve().parent.parent
# The checks of a Windows image that the tests run too, which a release
# passes.
PE_IMAGE_CHECK = PROJECT / "scripts" / "pe_image_check.py"
# What the executable is built from; the tests are not part of the image.
PRODUCT_PATHS = ["CMakeLists.txt", "cmake", "cef_minimal", "cef_sdk",
                 "subprocess"]
# preset: (toolchain file, CEF platform or None for the minimal route,
#          pe_image_check.py route)
PRESETS = {
    "win32-sdk": ("cmake/mingw-w64-i686.cmake", "win32", "sdk"),
    "win32": ("cmake/mingw-w64-i686.cmake", None, "minimal"),
}
# The tools whose versions the record names beside the compiler and linker
# that CMake found.
TOOLS = ["cmake", "ninja", "osslsigncode"]
# What a release runs from the work tree rather than from the commit: these
# scripts check and describe the image but are not part of it.
WORK_TREE_SCRIPTS = ["scripts/release.py", "scripts/code_signature.py",
                     "scripts/pe_image.py", "scripts/pe_image_check.py",
                     "scripts/get_cef.py", "scripts/bounded_download.py",
                     "scripts/cef_distribution.py", "scripts/fetch_cef.py"]
# The folders those scripts import their modules from.
WORK_TREE_SCRIPT_FOLDERS = ["scripts"]
# Environment variables that reach the compilers, the resource compiler,
# the linker, CMake or git, and so would change the image without a trace
# in the commit: the toolchain file and the project set all that the build
# needs. They are taken out of the environment before any program starts,
# with every variable that begins with one of BUILD_VARIABLE_PREFIXES.
BUILD_VARIABLES = [
    # The compilers' and the linker's flags, as CMake reads them.
    "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "RCFLAGS", "ASMFLAGS",
    # The compilers CMake picks.
    "CC", "CXX", "RC", "ASM",
    # GCC's own: include and library folders, where it finds its parts.
    "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "OBJC_INCLUDE_PATH",
    "LIBRARY_PATH", "GCC_EXEC_PREFIX", "COMPILER_PATH",
    "DEPENDENCIES_OUTPUT", "SUNPRO_DEPENDENCIES",
    # What every program loads before its own code.
    "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT",
]
BUILD_VARIABLE_PREFIXES = ["CMAKE_", "GIT_"]
# git reads no configuration but the repository's own and the command
# line's: no system or user file, whatever HOME holds.
GIT_ENVIRONMENT = {"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull}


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
    return run(["git", "-C", PROJECT, *args],
               env=dict(os.environ, **GIT_ENVIRONMENT)).strip()


def clear_build_variables():
    """Takes the build's variables out of this process's environment;
    returns their names."""
    cleared = sorted(name for name in os.environ
                     if name in BUILD_VARIABLES or
                     any(name.startswith(prefix)
                         for prefix in BUILD_VARIABLE_PREFIXES))
    for name in cleared:
        del os.environ[name]
    return cleared


def export_commit(commit, paths, source):
    """Writes |paths| of |commit| into |source| as git stores them: each
    blob's bytes, without the line-end conversion, attributes or filters
    that a checkout or `git archive` applies from the machine's
    configuration."""
    listing = git("ls-tree", "-r", "-z", "--full-tree", commit, "--", *paths)
    entries = [entry.split("\t", 1) for entry in listing.split("\0") if entry]
    objects = [(meta.split()[0], meta.split()[2], name)
               for meta, name in entries if meta.split()[1] == "blob"]
    reader = subprocess.run(
        ["git", "-C", str(PROJECT), "cat-file", "--batch"],
        input="".join(sha + "\n" for _, sha, _ in objects).encode(),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=dict(os.environ, **GIT_ENVIRONMENT))
    if reader.returncode != 0:
        raise ReleaseError("git cat-file failed: %s" %
                           reader.stderr.decode(errors="replace"))
    data, offset = reader.stdout, 0
    for mode, sha, name in objects:
        header_end = data.index(b"\n", offset)
        size = int(data[offset:header_end].split()[2])
        blob = data[header_end + 1:header_end + 1 + size]
        offset = header_end + 1 + size + 1
        target = source / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if mode == "120000":
            os.symlink(blob.decode(), target)
        else:
            target.write_bytes(blob)
            target.chmod(0o755 if mode == "100755" else 0o644)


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
    export_commit(commit, PRODUCT_PATHS, source)
    configure = ["cmake", "-S", source, "-B", build, "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=Release", "-DSUBPROCESS_BUILD_TESTS=OFF",
                 "-DCMAKE_TOOLCHAIN_FILE=%s" % (source / toolchain)]
    against = {"preset": preset}
    if cef_platform:
        cef_root = cef_root_for(cef_platform)
        configure.append("-DCEF_ROOT=%s" % cef_root)
        against.update(cef_distribution(cef_root))
    run(configure)
    against.update(toolchain_used(build))
    run(["cmake", "--build", build, "--target", "subprocess"])
    image = build / "subprocess" / "subprocess.exe"
    check_image(image, route)
    return image, against


def toolchain_used(build):
    """The compiler and linker that CMake found for |build|, with the first
    line of each one's --version."""
    settings = {}
    for path in [*build.glob("CMakeFiles/*/CMakeCXXCompiler.cmake"),
                 build / "CMakeCache.txt"]:
        for line in path.read_text().splitlines():
            match = re.match(r'set\((CMAKE_CXX_COMPILER) "(.*)"\)$', line)
            if not match:
                match = re.match(r"(CMAKE_LINKER):[A-Z]+=(.*)$", line)
            if match:
                settings[match.group(1)] = match.group(2)
    used = {}
    for record_name, setting in (("compiler", "CMAKE_CXX_COMPILER"),
                                 ("linker", "CMAKE_LINKER")):
        tool = settings.get(setting)
        used[record_name] = "%s (%s)" % (
            tool, first_line([tool, "--version"])) if tool else "not found"
    return used


# What of a CEF distribution is compiled or linked into the image: its
# headers, its wrapper's sources, its CMake, and the import library and
# library the image is linked against.
CEF_BUILD_INPUTS = ["CMakeLists.txt", "cmake", "include", "libcef_dll",
                    "Release/libcef.lib", "Release/libcef.dll"]


def cef_files_digest(cef_root):
    """One SHA-256 over every file of CEF_BUILD_INPUTS in |cef_root|
    (through its links): each file's path in the distribution and the
    SHA-256 of its bytes, in path order."""
    files = []
    for name in CEF_BUILD_INPUTS:
        path = cef_root / name
        if path.is_dir():
            files += [item for item in path.rglob("*") if item.is_file()]
        elif path.is_file():
            files.append(path)
    digest = hashlib.sha256()
    for path in sorted(files, key=lambda item: item.relative_to(cef_root)):
        digest.update(b"%s\0%s\n" % (
            str(path.relative_to(cef_root)).encode(),
            sha256_of(path).encode()))
    return digest.hexdigest()


def cef_distribution(cef_root):
    """The distribution's name, the SHA-1 of the archive it came from when
    get_cef.py downloaded it, that of its libcef.dll, and the digest of
    every file of it that the build compiles or links."""
    resolved = cef_root.resolve()
    record = {"cef_distribution": resolved.name,
              "cef_files_sha256": cef_files_digest(resolved),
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


def reexec_without_secret_variable(args):
    """With --password-env, starts this script again without the variable
    in its environment, the secret handed over through a pipe: removing a
    variable from os.environ does not remove it from the environment block
    the kernel shows in /proc/<pid>/environ, which this process's own user
    and root can read; a new program image gets a new block. Returns only
    when there is nothing to do."""
    if not args.password_env or args.password_fd is not None:
        return
    if args.password_env not in os.environ:
        raise ReleaseError("the environment has no %s" % args.password_env)
    secret = os.environ.pop(args.password_env)
    read_end, write_end = os.pipe()
    os.write(write_end, secret.encode())
    os.close(write_end)
    os.set_inheritable(read_end, True)
    argv = list(sys.argv)
    at = next(i for i, arg in enumerate(argv)
              if arg == "--password-env" or arg.startswith("--password-env="))
    argv[at:at + (1 if "=" in argv[at] else 2)] = [
        "--password-fd", str(read_end)]
    os.execve(sys.executable, [sys.executable, *argv], dict(os.environ))


def take_secret(args):
    """The password or PIN: from its file, or from the pipe that the start
    without the variable hands it over through."""
    if args.password_fd is not None:
        with os.fdopen(args.password_fd, "rb") as pipe:
            return pipe.read().decode()
    if args.password_file:
        try:
            return pathlib.Path(args.password_file).read_text().rstrip(
                "\r\n")
        except (OSError, UnicodeError) as error:
            raise ReleaseError(
                "--password-file %s cannot be read (%s): give the file that "
                "holds the password or PIN" % (
                    args.password_file, getattr(error, "strerror", error)))
    return None


def key_options_error(args, key_required):
    """Why the key options in |args| cannot sign, or None when they can or
    when none are given and none are required. Options that only go with a
    key are refused without one rather than ignored, since the release
    would then be unsigned."""
    if args.pkcs11_key and not args.pkcs11_module:
        return "--pkcs11-key needs --pkcs11-module, the token's module"
    if args.pkcs11_module and not (args.pkcs11_key and args.certs):
        return "--pkcs11-module needs --pkcs11-key and --certs"
    for option, path in (("--pkcs12", args.pkcs12),
                         ("--pkcs11-module", args.pkcs11_module),
                         ("--certs", args.certs)):
        if path and not os.path.isfile(path):
            return "%s %s: no such file" % (option, path)
    if args.pkcs12 or args.pkcs11_module:
        return None
    given = [option for option, value in (
        ("--certs", args.certs), ("--password-file", args.password_file),
        ("--password-env", args.password_env),
        ("--timestamp-url", args.timestamp_url)) if value]
    if given:
        return ("%s given without a key (--pkcs12 or --pkcs11-module): the "
                "release would be unsigned" % ", ".join(given))
    if key_required:
        return "a key is needed: --pkcs12 FILE or --pkcs11-module MODULE"
    return None


def sign(unsigned, signed, args, secret, signing_time):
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
    with contextlib.ExitStack() as stack:
        fds = ()
        if secret is not None:
            path, fd = stack.enter_context(secret_pipe(secret))
            command += ["-readpass", path]
            fds = (fd,)
        result = attempt(command + ["-in", unsigned, "-out", signed],
                         pass_fds=fds)
    if result.returncode != 0:
        raise ReleaseError(
            "osslsigncode could not sign with the key given (%s): check the "
            "key file or the token's module and key, that the token is "
            "present, and the password or PIN" % reasons(result.stdout))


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


def read_record(path):
    """The BUILD-RECORD at |path|, as a dict."""
    return dict(line.split(": ", 1) for line in path.read_text().splitlines()
                if ": " in line)


def write_record(folder, record):
    (folder / "BUILD-RECORD").write_text("".join(
        "%s: %s\n" % item for item in record.items()))


def refuse_untracked_scripts():
    """Refuses a work tree whose script folders hold a file git does not
    track (but Python's own caches): the scripts a release runs would
    import it, in place of a module of theirs or of the standard library,
    and the record could not say what ran."""
    untracked = [name for name in git(
        "ls-files", "-z", "--others", "--", *WORK_TREE_SCRIPT_FOLDERS)
        .split("\0") if name and "__pycache__/" not in name]
    if untracked:
        raise ReleaseError(
            "the work tree holds files that git does not track where the "
            "release's scripts import from (%s); the release would run "
            "them: remove them" % ", ".join(untracked))


def work_tree_scripts(commit):
    """For each script a release runs from the work tree: whether it is
    the commit's, or its SHA-256 when it is not."""
    states = []
    for name in WORK_TREE_SCRIPTS:
        path = PROJECT / name
        held = attempt(["git", "-C", PROJECT, "rev-parse", "--verify",
                        "--quiet", "%s:%s" % (commit, name)]).stdout.strip()
        if not path.is_file():
            state = "missing"
        elif held and git("hash-object", path) == held:
            state = "as in the commit"
        else:
            state = "not the commit's, SHA-256 %s" % sha256_of(path)
        states.append("%s (%s)" % (name, state))
    return "; ".join(states)


def signer_of(signed, scratch):
    """The signature of |signed|, read: who signed it. Its DER is kept in
    scratch/embedded.p7s."""
    p7s = scratch / "embedded.p7s"
    extract_signature(signed, p7s)
    return code_signature.Signature(p7s.read_bytes())


def sign_folder(folder, args, secret, record):
    """Signs the unsigned subprocess.exe in |folder| in place, writes its
    .p7s and completes |record| with who signed."""
    shipped = folder / "subprocess.exe"
    unsigned = folder / "subprocess.exe.unsigned"
    p7s = folder / "subprocess.exe.p7s"
    os.replace(shipped, unsigned)
    try:
        sign(unsigned, shipped, args, secret, record["signing_time"])
        extract_signature(shipped, p7s)
        signer = code_signature.Signature(p7s.read_bytes()).signer()
        # A release that no verifier accepts is not made: the signer's
        # certificate must be valid now, and for code signing.
        why = (code_signature.signing_policy_error(
            signer, datetime.datetime.now(datetime.timezone.utc))
               if signer else "it is not in the signature")
        if why:
            raise ReleaseError("the signing certificate (%s) may not sign: "
                               "%s" % (signer.names[0] if signer else "?",
                                       why))
    except BaseException:
        os.replace(unsigned, shipped)
        p7s.unlink(missing_ok=True)
        raise
    unsigned.unlink()
    record["signed"] = "yes"
    record["signer_sha256"] = signer.sha256 if signer else "not found"
    record["timestamp"] = args.timestamp_url or "none"


def release(args, secret):
    commit = git("rev-parse", "--verify", args.commit + "^{commit}")
    changes = git("status", "--porcelain", "--untracked-files=no")
    if changes and not args.allow_dirty:
        raise ReleaseError(
            "the work tree has uncommitted changes, which a release of %s "
            "would not hold; commit them, or pass --allow-dirty to release "
            "the commit as it is:\n%s" % (commit[:12], changes))
    out = pathlib.Path(args.out or PROJECT / "build" / "release" / commit[:12])
    if out.exists() and any(out.iterdir()):
        raise ReleaseError("%s is not empty; a release never overwrites "
                           "another" % out)
    signing_time = int(git("show", "-s", "--format=%ct", commit))
    with tempfile.TemporaryDirectory(prefix="release-") as scratch:
        unsigned, record = build_commit(commit, args.preset,
                                        pathlib.Path(scratch))
        out.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(unsigned, out / "subprocess.exe")
        record.update({
            "commit": commit,
            "uncommitted_changes_left_out": "yes" if changes else "no",
            "work_tree_scripts": work_tree_scripts(commit),
            # Names only: the variables taken out of the build's
            # environment (BUILD_VARIABLES).
            "environment_left_out":
                ", ".join(args.environment_left_out) or "none",
            "unsigned_sha256": sha256_of(unsigned),
            "signed": "no",
            "signing_time": str(signing_time),
        })
    for tool in TOOLS:
        record[tool] = first_line([tool, "--version"])
    if args.pkcs12 or args.pkcs11_module:
        try:
            sign_folder(out, args, secret, record)
        except ReleaseError:
            # No half-made release is left: the folder held nothing before.
            (out / "subprocess.exe").unlink(missing_ok=True)
            raise
    write_record(out, record)
    write_sums(out)
    print("release of %s in %s" % (commit[:12], out))


def sign_release(args, secret):
    """Signs the release in args.release that `build` made without a key,
    only when its executable is the image the signer names: the folder is
    checked against the signer's own word, since its record can be changed
    with it."""
    folder = pathlib.Path(args.release)
    if not (folder / "BUILD-RECORD").is_file():
        raise ReleaseError("%s is no release folder (no BUILD-RECORD); give "
                           "the folder `release.py build` made" % folder)
    record = read_record(folder / "BUILD-RECORD")
    shipped = folder / "subprocess.exe"
    expected = code_signature.normalized_fingerprint(args.image_sha256)
    if not expected:
        raise ReleaseError("--image-sha256 %s is no SHA-256" %
                           args.image_sha256)
    if not shipped.is_file() or sha256_of(shipped) != expected:
        raise ReleaseError(
            "%s is not the image you mean to sign (SHA-256 %s, "
            "--image-sha256 %s); nothing was signed" % (
                shipped, sha256_of(shipped) if shipped.is_file() else "none",
                expected))
    if record.get("signed") != "no":
        raise ReleaseError("%s is signed already (its BUILD-RECORD says "
                           "signed: %s)" % (folder, record.get("signed")))
    if sha256_of(shipped) != record.get("unsigned_sha256"):
        raise ReleaseError("%s is not the image its BUILD-RECORD names "
                           "(SHA-256 %s, recorded %s)" % (
                               shipped, sha256_of(shipped),
                               record.get("unsigned_sha256")))
    sign_folder(folder, args, secret, record)
    record["osslsigncode"] = first_line(["osslsigncode", "--version"])
    write_record(folder, record)
    write_sums(folder)
    print("signed the release of %s in %s" % (record["commit"][:12], folder))


def pinned_fingerprint(pin):
    """The SHA-256 fingerprint that --signer gives: a fingerprint, or a
    certificate file."""
    fingerprint = code_signature.normalized_fingerprint(pin)
    if fingerprint:
        return fingerprint
    if not os.path.isfile(pin):
        raise ReleaseError("--signer %s is neither a SHA-256 fingerprint nor "
                           "a certificate file" % pin)
    try:
        return code_signature.certificate_file_fingerprint(pin)
    except code_signature.SignatureError as error:
        raise ReleaseError("--signer %s: %s" % (pin, error))


def describe_signer(signature):
    """Lines naming the signer of |signature| and its issuers."""
    chain = signature.chain()
    if not chain:
        return ["signer: its certificate is not in the signature"]
    lines = ["signer: %s" % chain[0].names[0],
             "signer's SHA-256 fingerprint: %s" % chain[0].sha256]
    for certificate in chain[1:]:
        lines.append("issued by: %s (SHA-256 %s)" % (certificate.names[0],
                                                     certificate.sha256))
    if chain[-1].issuer != chain[-1].subject:
        lines.append("issued by: %s (not in the signature)" % (
            chain[-1].names[1]))
    return lines


def check_bytes(signed, rebuilt, commit, scratch):
    """Whether |signed| without its signature is |rebuilt|: (held, text)."""
    taken_off = scratch / "taken-off.exe"
    result = attempt(["osslsigncode", "remove-signature", "-in", signed,
                      "-out", taken_off])
    if result.returncode != 0 or not taken_off.is_file():
        return False, "the signature could not be taken off %s: %s" % (
            signed.name, reasons(result.stdout))
    if taken_off.read_bytes() != rebuilt.read_bytes():
        return False, ("%s without its signature is not the rebuild of %s "
                       "(SHA-256 %s, rebuilt %s)" % (
                           signed.name, commit[:12], sha256_of(taken_off),
                           sha256_of(rebuilt)))
    return True, ("without its signature it is the rebuild of %s, byte for "
                  "byte" % commit[:12])


def check_published(signature, signed, rebuilt, ca, scratch):
    """Whether the published |signature| is the one embedded in |signed|,
    byte for byte, and on |rebuilt| gives |signed|."""
    if not signature.is_file():
        return False, ("the published signature %s is missing, so whether "
                       "it is the one on %s was not checked" % (
                           signature, signed.name))
    embedded = scratch / "embedded.p7s"
    if (not embedded.is_file() or
            embedded.read_bytes() != signature.read_bytes()):
        return False, ("the published signature %s is not the one embedded "
                       "in %s, byte for byte (DER PKCS#7)" % (
                           signature.name, signed.name))
    attached = scratch / "attached.exe"
    result = attach_signature(signature, rebuilt, attached, ca, scratch)
    if result.returncode != 0 or not attached.is_file():
        return False, ("the published signature %s does not fit the rebuild: "
                       "%s" % (signature.name, reasons(result.stdout)))
    if attached.read_bytes() != signed.read_bytes():
        return False, ("the published signature %s put on the rebuild does "
                       "not give %s" % (signature.name, signed.name))
    return True, ("the published signature %s on the rebuild gives it, byte "
                  "for byte" % signature.name)


def check_shape(signature):
    """Whether |signature| is one signature and nothing beside it: one
    SignerInfo, and no unauthenticated attribute but a timestamp. A nested
    signature is a whole second signature, which osslsigncode accepts when
    either verifies, and Windows does not judge as the primary one."""
    if signature is None:
        return False, "the embedded signature could not be read"
    if signature.signer_info_count != 1:
        return False, ("the signature has %d SignerInfos, not one" %
                       signature.signer_info_count)
    for oid in signature.unauthenticated_oids:
        if oid == code_signature.NESTED_SIGNATURE_OID:
            return False, ("the signature carries a nested signature (%s): "
                           "a second signer" % oid)
        if oid not in code_signature.TIMESTAMP_OIDS:
            return False, ("the signature carries an unauthenticated "
                           "attribute that is no timestamp (%s)" % oid)
    return True, "it carries one signature, with one signer"


def check_chain(signed, args, ca):
    """Whether the signature on |signed| verifies against the CA, and a
    timestamp against --tsa-ca-file, as osslsigncode judges them."""
    against = args.ca_file or "the system's certificate store"
    command = ["osslsigncode", "verify", *ca]
    if args.tsa_ca_file:
        command += ["-TSA-CAfile", args.tsa_ca_file]
    result = attempt(command + ["-in", signed])
    if result.returncode != 0:
        return False, "its signature does not verify against %s: %s" % (
            against, reasons(result.stdout))
    # Without a timestamp authority it trusts, osslsigncode checks the
    # signature at the current time and still passes the file.
    if args.tsa_ca_file and ("Timestamp Server Signature verification: ok"
                             not in result.stdout):
        return False, ("its timestamp does not verify against %s: %s" % (
            args.tsa_ca_file, reasons(result.stdout) or "no timestamp"))
    held = "its signature verifies against %s" % against
    if args.tsa_ca_file:
        held += ", and its timestamp against %s" % args.tsa_ca_file
    return True, held


def check_signer(signature, expected, signed, ca):
    """Whether the signer's certificate is the pinned one, whose SHA-256
    fingerprint is |expected| (None without a pin): as the signature's
    first SignerInfo names it, as osslsigncode judges it
    (-require-leaf-hash, which fails a file whose pinned signature does not
    verify even when another one does), and for code signing."""
    if not expected:
        return False, ("the signer was not pinned: a valid chain shows only "
                       "that some CA vouched for the key, not that it is the "
                       "vendor's; pass --signer with the fingerprint the "
                       "vendor publishes")
    signer = signature.signer() if signature else None
    if signer is None:
        return False, "the signer's certificate could not be read"
    if signer.sha256 != expected:
        return False, ("the signer is not the pinned one: SHA-256 %s, "
                       "pinned %s" % (signer.sha256, expected))
    result = attempt(["osslsigncode", "verify", *ca, "-require-leaf-hash",
                      "SHA256:" + expected, "-in", signed])
    if result.returncode != 0:
        return False, ("the pinned signer's signature does not verify: %s" %
                       reasons(result.stdout))
    usages = code_signature.extended_key_usages(signer)
    if usages is None or "Code Signing" not in usages:
        return False, ("the pinned signer's certificate is not for code "
                       "signing (extended key usage: %s)" % (
                           ", ".join(usages) if usages else "none"))
    return True, ("the signer is the pinned one, SHA-256 %s, for code "
                  "signing" % signer.sha256)


def check_cef_files(record_path, against):
    """Whether the rebuild was made with the CEF files that the release's
    BUILD-RECORD at |record_path| names."""
    try:
        record = read_record(pathlib.Path(record_path))
    except OSError as error:
        return False, "the build record %s cannot be read: %s" % (
            record_path, error.strerror)
    recorded = record.get("cef_files_sha256")
    ours = against.get("cef_files_sha256")
    if recorded != ours:
        return False, ("the rebuild's CEF files (SHA-256 %s) are not the "
                       "ones the build record names (%s)" % (
                           ours or "none: the minimal route",
                           recorded or "none"))
    return True, ("the rebuild's CEF files are the ones the build record "
                  "names (%s)" % (ours or "none: the minimal route"))


def verify(args):
    """Returns who signed, and the checks that held and that failed."""
    commit = git("rev-parse", "--verify", args.commit + "^{commit}")
    signed = pathlib.Path(args.signed).resolve()
    if not signed.is_file():
        raise ReleaseError("%s is no file" % signed)
    # A bad pin is refused before anything is built.
    pinned = pinned_fingerprint(args.signer) if args.signer else None
    ca = ["-CAfile", args.ca_file] if args.ca_file else []
    held, failed = [], []
    with tempfile.TemporaryDirectory(prefix="release-verify-") as scratch:
        scratch = pathlib.Path(scratch)
        try:
            signature = signer_of(signed, scratch)
            who = describe_signer(signature)
        except (ReleaseError, code_signature.SignatureError,
                struct.error, IndexError) as error:
            signature, who = None, ["signer: unreadable (%s)" % error]
        rebuilt, against = build_commit(commit, args.preset,
                                        scratch / "rebuild")
        if "cef_distribution" in against:
            who.append("rebuilt with CEF's distribution %s, its compiled and "
                       "linked files SHA-256 %s" % (
                           against["cef_distribution"],
                           against["cef_files_sha256"]))
        if args.record:
            result, text = check_cef_files(args.record, against)
            (held if result else failed).append(text)
        for result, text in (
                check_bytes(signed, rebuilt, commit, scratch),
                check_published(pathlib.Path(args.signature), signed,
                                rebuilt, ca, scratch),
                check_shape(signature),
                check_chain(signed, args, ca),
                check_signer(signature, pinned, signed, ca)):
            (held if result else failed).append(text)
    return commit, who, held, failed


def add_key_options(parser):
    key = parser.add_mutually_exclusive_group()
    key.add_argument("--pkcs12", help="the vendor's key and certificates")
    key.add_argument("--pkcs11-module", help="a PKCS#11 module (a token)")
    parser.add_argument("--pkcs11-key", help="the key's PKCS#11 URI")
    parser.add_argument("--certs", help="the certificate chain (PEM): with "
                        "--pkcs11-module the leaf and intermediates, with "
                        "--pkcs12 intermediates it does not hold")
    secret = parser.add_mutually_exclusive_group()
    secret.add_argument("--password-file",
                        help="a file holding the password or PIN")
    secret.add_argument("--password-env", metavar="NAME",
                        help="an environment variable holding it")
    # How the start without --password-env's variable gets the secret.
    secret.add_argument("--password-fd", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--timestamp-url",
                        help="an RFC 3161 timestamp server")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    build = commands.add_parser("build", help="make a release")
    build.add_argument("--commit", default="HEAD")
    build.add_argument("--out", help="the release folder (new or empty)")
    build.add_argument("--allow-dirty", action="store_true",
                       help="release the commit though the work tree has "
                            "uncommitted changes")
    add_key_options(build)
    sign_command = commands.add_parser(
        "sign", help="sign a release that build made without a key")
    sign_command.add_argument("--release", required=True,
                              help="the release folder")
    sign_command.add_argument(
        "--image-sha256", required=True, metavar="SHA256",
        help="the SHA-256 of the unsigned image you mean to sign, from a "
             "build you trust (its BUILD-RECORD's unsigned_sha256)")
    add_key_options(sign_command)
    check = commands.add_parser("verify",
                                help="check a signed executable")
    check.add_argument("--signed", required=True)
    check.add_argument("--commit", required=True)
    check.add_argument("--signature", required=True,
                       help="the published .p7s")
    check.add_argument("--signer", metavar="SHA256|CERT",
                       help="the signer's certificate as the vendor "
                            "publishes it: its SHA-256 fingerprint, or the "
                            "certificate file")
    check.add_argument("--ca-file", help="the CA to verify against; by "
                       "default the system's store")
    check.add_argument("--tsa-ca-file",
                       help="the CA of the timestamp's authority")
    check.add_argument("--record", metavar="BUILD-RECORD",
                       help="the release's published build record, whose "
                            "CEF files the rebuild's must be")
    for sub in (build, check):
        sub.add_argument("--preset", choices=sorted(PRESETS),
                         default="win32-sdk",
                         help="win32-sdk is the shipped build")
    return parser.parse_args()


def print_verdict(args, commit, who, held, failed):
    if failed:
        print("NOT VERIFIED: %s is not shown to be commit %s's build, signed "
              "by the pinned signer alone:" % (args.signed, commit))
    else:
        print("VERIFIED: %s is commit %s's build, signed by the pinned "
              "signer alone:" % (args.signed, commit))
    for line in who:
        print("  %s" % line)
    for line in failed:
        print("  failed: %s" % line)
    for line in held:
        print("  held: %s" % line)


def main():
    args = parse_arguments()
    try:
        if args.command in ("build", "sign"):
            error = key_options_error(args, args.command == "sign")
            if error:
                raise ReleaseError(error)
            # Before any program starts, and before anything is read.
            reexec_without_secret_variable(args)
        args.environment_left_out = clear_build_variables()
        refuse_untracked_scripts()
        if args.command in ("build", "sign"):
            secret = take_secret(args)
            if args.command == "build":
                release(args, secret)
            else:
                sign_release(args, secret)
            return 0
        commit, who, held, failed = verify(args)
    except ReleaseError as error:
        print("release: %s" % error, file=sys.stderr)
        return 1
    print_verdict(args, commit, who, held, failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
