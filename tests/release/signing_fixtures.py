"""What the release tests sign with and check against, made at test time: a
throwaway root CA with intermediates and code-signing leaves, a PKCS#12 of a
leaf, a SoftHSM token holding the same key, an RFC 3161 timestamp authority
(`openssl ts -reply` behind a local HTTP server), a clone of the project
whose HEAD holds the work tree under test, and a trace of every program a
release starts, with its command line and environment.

Secrets reach the tools through files, pipes and terminals, never through
a command line.
"""

import hashlib
import http.server
import os
import pathlib
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

# The project these files are part of: what the release tests clone.
PROJECT = pathlib.Path(__file__).resolve().parents[2]
PASSWORD = "correct horse battery staple"
PIN = "tok-pin-5b3e91a7"
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"

CA_EXTENSIONS = ("basicConstraints=critical,CA:TRUE\n"
                 "keyUsage=critical,keyCertSign,cRLSign\n")
LEAF_EXTENSIONS = ("basicConstraints=CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=codeSigning\n")
# A leaf that names no purpose: a chain checked for any purpose passes it.
LEAF_WITHOUT_EKU = ("basicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n")
TSA_EXTENSIONS = ("basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=critical,timeStamping\n")


def openssl(*args, cwd, input=None):
    return subprocess.run(["openssl", *map(str, args)], cwd=cwd, check=True,
                          input=input, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).stdout


class Keys:
    """Certificates and keys in |folder|: name.pem, name.key, and for each
    vendor name.p12 (leaf key, leaf and intermediate) under PASSWORD."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)

    def path(self, name):
        return self.folder / name

    def certificate(self, name, subject, issuer=None,
                    extensions=CA_EXTENSIONS):
        """A key and a certificate for |subject|, signed by |issuer| (a
        name made here before) or by itself."""
        if issuer is None:
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                    "2", "-subj", subject, "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign", "-keyout",
                    name + ".key", "-out", name + ".pem", cwd=self.folder)
        else:
            (self.folder / (name + ".ext")).write_text(extensions)
            openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj",
                    subject, "-keyout", name + ".key", "-out", name + ".csr",
                    cwd=self.folder)
            openssl("x509", "-req", "-in", name + ".csr", "-CA",
                    issuer + ".pem", "-CAkey", issuer + ".key",
                    "-CAcreateserial", "-days", "2", "-extfile",
                    name + ".ext", "-out", name + ".pem", cwd=self.folder)
        return self.folder / (name + ".pem")

    def dated_leaf(self, name, issuer, start, end, extensions=LEAF_EXTENSIONS):
        """A leaf under |issuer| valid from |start| to |end| (OpenSSL's
        YYYYMMDDHHMMSSZ), with |extensions|, and its PKCS#12 with the
        issuer's certificate; `openssl ca` is what sets both dates."""
        database = self.folder / (name + ".index")
        database.write_text("")
        (self.folder / (name + ".ext")).write_text(extensions)
        config = self.folder / (name + ".cnf")
        config.write_text(
            "[ca]\ndefault_ca = dated\n[dated]\n"
            "database = %s\nnew_certs_dir = %s\nserial = %s\n"
            "default_md = sha256\npolicy = anything\nunique_subject = no\n"
            "[anything]\ncommonName = supplied\norganizationName = optional\n"
            % (database, self.folder, self.folder / (name + ".serial")))
        (self.folder / (name + ".serial")).write_text("1000\n")
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj",
                "/CN=%s Code Signing/O=%s" % (name, name), "-keyout",
                name + ".key", "-out", name + ".csr", cwd=self.folder)
        openssl("ca", "-batch", "-config", config, "-cert", issuer + ".pem",
                "-keyfile", issuer + ".key", "-startdate", start, "-enddate",
                end, "-extfile", name + ".ext", "-in", name + ".csr", "-out",
                name + ".pem", "-notext", cwd=self.folder)
        return self.pkcs12(name + ".p12", name, issuer + ".pem")

    def vendor(self, name, root, leaf_extensions=LEAF_EXTENSIONS):
        """A vendor under the root CA |root|: its intermediate, its leaf, its
        PKCS#12 with both certificates, and name-leaf-only.p12 without the
        intermediate's."""
        self.certificate(name + "-intermediate",
                         "/CN=%s Intermediate CA/O=%s" % (name, name), root)
        self.certificate(name + "-leaf", "/CN=%s Code Signing/O=%s" % (
            name, name), name + "-intermediate", leaf_extensions)
        chain = self.folder / (name + "-chain.pem")
        chain.write_bytes(self.path(name + "-leaf.pem").read_bytes() +
                          self.path(name + "-intermediate.pem").read_bytes())
        self.pkcs12(name + "-leaf-only.p12", name + "-leaf")
        return self.pkcs12(name + ".p12", name + "-leaf",
                           name + "-intermediate.pem")

    def pkcs12(self, file_name, leaf, more_certificates=None):
        """A PKCS#12 of |leaf|'s key and certificate (and the certificates in
        |more_certificates|) under PASSWORD, which reaches openssl through a
        pipe."""
        read_end, write_end = os.pipe()
        os.write(write_end, PASSWORD.encode() + b"\n")
        os.close(write_end)
        more = ["-certfile", more_certificates] if more_certificates else []
        try:
            subprocess.run(
                ["openssl", "pkcs12", "-export", "-inkey", leaf + ".key",
                 "-in", leaf + ".pem", *more, "-passout",
                 "fd:%d" % read_end, "-out", file_name],
                cwd=self.folder, check=True, pass_fds=(read_end,),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(read_end)
        return self.folder / file_name

    def fingerprint(self, name):
        der = openssl("x509", "-in", name + ".pem", "-outform", "DER",
                      cwd=self.folder)
        return hashlib.sha256(der).hexdigest()

    def der(self, name):
        out = self.folder / (name + ".der")
        openssl("x509", "-in", name + ".pem", "-outform", "DER", "-out",
                out, cwd=self.folder)
        return out


def answer_prompts(command, answer, env):
    """Runs |command| on a terminal of its own, answering each prompt (a
    line that ends with a colon) with |answer|: how softhsm2-util takes
    its PINs without a command line."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.execvpe(command[0], command, env)
    output, pending = b"", b""
    while True:
        ready, _, _ = select.select([terminal], [], [], 60)
        if not ready:
            os.kill(pid, 9)
            break
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # the terminal is gone: the program ended
            break
        if not chunk:
            break
        output += chunk
        pending += chunk
        if pending.rstrip().endswith(b":"):
            os.write(terminal, answer.encode() + b"\n")
            pending = b""
    os.close(terminal)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed: %s" % (command[0], output.decode(
            errors="replace")))


class SoftHsmToken:
    """A SoftHSM token in |folder| holding the private key of |key_file|
    (PEM) as object "vendor", its user PIN PIN."""

    def __init__(self, folder, key_file):
        folder = pathlib.Path(folder)
        (folder / "tokens").mkdir(parents=True)
        self.config = folder / "softhsm2.conf"
        self.config.write_text("directories.tokendir = %s\n"
                               "objectstore.backend = file\n"
                               "log.level = ERROR\n" % (folder / "tokens"))
        self.env = dict(os.environ, SOFTHSM2_CONF=str(self.config))
        answer_prompts(["softhsm2-util", "--init-token", "--free", "--label",
                        "release-test"], PIN, self.env)
        pkcs8 = folder / "key.pk8"
        subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in",
                        str(key_file), "-out", str(pkcs8)], check=True)
        answer_prompts(["softhsm2-util", "--import", str(pkcs8), "--token",
                        "release-test", "--label", "vendor", "--id", "01"],
                       PIN, self.env)
        pkcs8.unlink()
        self.key_uri = "pkcs11:token=release-test;object=vendor;type=private"


class TimestampAuthority:
    """An RFC 3161 timestamp server on 127.0.0.1: each request is answered
    by `openssl ts -reply` with a TSA certificate under its own root."""

    def __init__(self, keys):
        self.keys = keys
        folder = keys.folder
        keys.certificate("tsa-root", "/CN=Release Test TSA Root")
        keys.certificate("tsa", "/CN=Release Test TSA", "tsa-root",
                         TSA_EXTENSIONS)
        (folder / "tsa-serial").write_text("01\n")
        self.config = folder / "tsa.cnf"
        self.config.write_text(
            "[tsa]\ndefault_tsa = test_tsa\n"
            "[test_tsa]\n"
            "serial = %s\n"
            "signer_cert = %s\nsigner_key = %s\ncerts = %s\n"
            "signer_digest = sha256\n"
            "default_policy = 1.2.3.4.1\n"
            "digests = sha1, sha256, sha384, sha512\n"
            "accuracy = secs:1\nordering = yes\ntsa_name = no\n"
            "ess_cert_id_chain = no\ness_cert_id_alg = sha256\n" % (
                folder / "tsa-serial", folder / "tsa.pem",
                folder / "tsa.key", folder / "tsa-root.pem"))
        self.requests = 0
        lock = threading.Lock()
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                with lock:
                    authority.requests += 1
                    request = folder / "request.tsq"
                    request.write_bytes(query)
                    reply = subprocess.run(
                        ["openssl", "ts", "-reply", "-config",
                         str(authority.config), "-queryfile", str(request),
                         "-out", "-"], stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)
                if reply.returncode != 0:
                    self.send_error(500, reply.stderr.decode()[:200])
                    return
                self.send_response(200)
                self.send_header("Content-Type",
                                 "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply.stdout)))
                self.end_headers()
                self.wfile.write(reply.stdout)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      Handler)
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.root = folder / "tsa-root.pem"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def clone_work_tree(project, clone):
    """A clone of |project| whose HEAD holds the work tree's files as they
    are, so that a release builds what is being tested."""
    project = pathlib.Path(project)
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks",
                    str(project), str(clone)], check=True)
    files = subprocess.run(
        ["git", "-C", str(project), "ls-files", "-z", "--cached", "--others",
         "--exclude-standard"], check=True,
        stdout=subprocess.PIPE).stdout.decode().split("\0")
    for name in filter(None, files):
        source, target = project / name, clone / name
        if not source.exists():
            target.unlink(missing_ok=True)
        elif source.is_file() and not source.is_symlink():
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(source, target)
            shutil.copymode(source, target)
    commit_all(clone, "the work tree under test")
    return clone


class ReleaseTestCase(unittest.TestCase):
    """A release test whose class makes, once, a scratch folder |work| with
    keys under a root CA named ROOT_CA_NAME, the vendor's PKCS#12
    (|vendor|), its password in |password_file|, and a clone of the project
    whose HEAD (|commit|) holds the work tree."""

    WORK_PREFIX = "release-"
    ROOT_CA_NAME = "Release Test Root CA"

    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix=cls.WORK_PREFIX))
        cls.keys = Keys(cls.work / "keys")
        cls.root_ca = cls.keys.certificate("root", "/CN=" + cls.ROOT_CA_NAME)
        cls.vendor = cls.keys.vendor("vendor", "root")
        cls.vendor_fingerprint = cls.keys.fingerprint("vendor-leaf")
        cls.password_file = cls.work / "password"
        cls.password_file.write_text(PASSWORD + "\n")
        cls.clone = clone_work_tree(PROJECT, cls.work / "clone")
        cls.commit = head_of(cls.clone)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def release(self, *args, clone=None, env=None, prefix=()):
        """scripts/release.py of |clone| (by default the class's) run with
        |args|; see run_release."""
        return run_release(clone or self.clone, *args, env=env,
                           prefix=prefix)


def run_release(clone, *args, env=None, prefix=()):
    """Runs |clone|'s scripts/release.py with |args|, |env| added to the
    environment and |prefix| before it (a tracer); its output and errors
    are together in stdout."""
    return subprocess.run(
        [*map(str, prefix), sys.executable,
         str(clone / "scripts" / "release.py"), *map(str, args)],
        env=dict(os.environ, **(env or {})), stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True, timeout=900)


def read_record(folder):
    """A release folder's BUILD-RECORD, as a dict."""
    return dict(line.split(": ", 1) for line in
                (pathlib.Path(folder) / "BUILD-RECORD").read_text()
                .splitlines())


def head_of(clone):
    return subprocess.run(["git", "-C", str(clone), "rev-parse", "HEAD"],
                          check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def commit_all(clone, message):
    identity = ["-c", "user.name=release test", "-c",
                "user.email=release-test@localhost"]
    subprocess.run(["git", "-C", str(clone), *identity, "add", "-A"],
                   check=True)
    subprocess.run(["git", "-C", str(clone), *identity, "commit", "-q",
                    "--allow-empty", "-m", message], check=True)
    return head_of(clone)


def traced(command, log):
    """|command| under strace, which writes to |log| every program it and
    its children start, with the whole command line and environment."""
    return ["strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=execve",
            "-e", "signal=none", "-v", "-s", "65536", "-o", str(log),
            *map(str, command)]


def started_programs(log):
    """The programs a traced run started, one line each, as strace wrote
    them (path, command line and environment)."""
    return [line for line in pathlib.Path(log).read_text(
        errors="replace").splitlines() if "execve(" in line]


def assert_secrets_reached_no_program(test, log, programs, secrets):
    """Asserts, on the unittest |test|, that the release traced into |log|
    started each of |programs| and that no program it started held any of
    |secrets| in its command line or environment. The release itself may:
    it reads them from its own environment."""
    started = [line for line in started_programs(log)
               if "scripts/release.py" not in line]
    for program in programs:
        test.assertTrue(any(program in line for line in started),
                        "the trace saw no %s start" % program)
    test.assertEqual([], [line[:300] for line in started
                          if any(secret in line for secret in secrets)],
                     "a secret reached a program")
