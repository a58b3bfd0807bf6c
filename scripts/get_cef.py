#!/usr/bin/env python3
"""Finds CEF 3.3359.1774's binary distribution for one platform.

The one place that the presets' CEF_ROOT, the tests and the demonstration
get CEF from: a distribution the user names, CEF's SDK trees beside the
project completed with the pinned wheels' binaries (cef_distribution.py),
or CEF's official distribution, downloaded and checked against its .sha1.
The distribution is reached through <dest>/cef_binary_3.3359.1774_<tree>,
the folder the presets name, which is printed on success.

docs/getting-cef.md is the home of the rules: the order of the search,
which tree counts for a platform, what the script removes or replaces
(only what it made), and every deadline of a download. On failure the
script says what it wanted, from where, why it failed and what to set,
and exits with 1.
"""

import argparse
import hashlib
import http.client
import io
import multiprocessing
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tarfile
import time
import urllib.error
import urllib.request

import cef_distribution
import fetch_cef
import pe_image
from cef_distribution import CEF_PLATFORM_NAMES, SDK_TREES, VERSION

# The file names on CEF's build server: the version with the commit hash.
OFFICIAL_NAME = "cef_binary_%s.gd49d25f_%%s" % VERSION
DEFAULT_DOWNLOAD_URL = "https://cef-builds.spotifycdn.com/"
# Seconds a connection or a single read may stall.
NETWORK_TIMEOUT = 15
# Seconds in which a request must be connected and its status line and
# headers in, and in which the whole .sha1 must be in; and the most a .sha1
# may hold.
HEADERS_DEADLINE = 20
SHA1_DEADLINE = 20
MAX_SHA1_BYTES = 512
# No archive may be larger than MAX_ARCHIVE_BYTES: one that announces more
# is refused before a byte of its body is written, and one that sends more
# is cut at the bound. A download must end within DEADLINE_BASE seconds plus
# one second for each DEADLINE_RATE bytes of that bound, whatever the server
# announces, and may never bring fewer than MIN_RATE bytes a second over the
# last RATE_WINDOW seconds.
MAX_ARCHIVE_BYTES = 2_000_000_000
DEADLINE_BASE = 120
DEADLINE_RATE = 100_000
DOWNLOAD_DEADLINE = DEADLINE_BASE + MAX_ARCHIVE_BYTES // DEADLINE_RATE
MIN_RATE = 10_000
RATE_WINDOW = 15
LIBCEF = {"linux64": "libcef.so", "win32": "libcef.dll", "win64": "libcef.dll"}
# The machine field of a Windows libcef.dll's PE header, per platform.
PE_MACHINES = {"win32": 0x14C, "win64": 0x8664}
# Beside a link this script made at <dest>/<tree>: ".<tree>" + this,
# holding the link's target.
LINK_MARK = ".made-by-get_cef"
# In a folder this script extracted into its download cache: the SHA-1 of
# the archive it came from; in a staging folder it made: nothing.
EXTRACTED_MARK = ".extracted"
STAGING_MARK = ".made-by-get_cef"


class CefNotFound(Exception):
    pass


def is_full_distribution(path, platform):
    return (cef_distribution.is_sdk_tree(path) and
            (path / "Release" / LIBCEF[platform]).is_file())


def tree_platform(path):
    """The platform a CEF tree is for, from its name (..._linux64,
    ..._windows32, ..._windows64) or else its contents (the platform's
    include/internal/cef_types_<os>.h and its libcef); None when neither
    says."""
    for platform, name in CEF_PLATFORM_NAMES.items():
        if path.name.endswith("_" + name):
            return platform
    types = path / "include" / "internal"
    if (types / "cef_types_linux.h").is_file():
        libcef = path / "Release" / "libcef.so"
        # ELF class 2: a 64-bit library.
        if libcef.is_file() and libcef.read_bytes()[:5] == b"\x7fELF\x02":
            return "linux64"
    if (types / "cef_types_win.h").is_file():
        libcef = path / "Release" / "libcef.dll"
        try:
            machine = pe_image.PeImage(libcef).machine
        except Exception:  # A missing or foreign file says nothing.
            return None
        for platform, value in PE_MACHINES.items():
            if machine == value:
                return platform
    return None


def trees_in(folder, platform):
    """The CEF 3.3359.1774 trees for |platform| in |folder| (or |folder|
    itself when it is one), full distributions first."""
    if cef_distribution.is_sdk_tree(folder):
        found = tree_platform(folder)
        if found != platform:
            raise CefNotFound(
                "%s is a CEF tree for %s, not for %s, which was asked for"
                % (folder, found or "a platform it does not say", platform))
        return [folder]
    trees = [entry for entry in folder.glob("cef_binary_%s*" % VERSION)
             if cef_distribution.is_sdk_tree(entry) and
             tree_platform(entry) == platform]
    return sorted(trees, key=lambda tree: (
        not is_full_distribution(tree, platform), tree.name))


def link_mark(link_path):
    return link_path.with_name("." + link_path.name + LINK_MARK)


def made_here(path):
    """Whether this script made |path|: an assembled tree, or a link it
    marked, and that still points where the mark says: a link the user
    pointed elsewhere since is the user's."""
    if path.is_symlink():
        mark = link_mark(path)
        return (mark.is_file() and
                mark.read_text().strip() == os.readlink(path))
    return cef_distribution.is_assembled(path)


def users_own(root, platform):
    """What the user put at the preset path |root|, when it is usable: a
    distribution for |platform| that this script did not make. None when
    nothing is there or it was made here; stops when it cannot be used."""
    if not os.path.lexists(root) or made_here(root):
        return None
    if (cef_distribution.is_sdk_tree(root) and tree_platform(root.resolve())
            in (platform, None) and is_full_distribution(root, platform)):
        return root
    raise CefNotFound(
        "%s holds something this script did not make, and it is not a CEF "
        "%s binary distribution for %s; it is left as it is. Move it away, "
        "or put CEF's distribution for %s there" % (root, VERSION, platform,
                                                    platform))


def point_at(link_path, target):
    """Makes |link_path| a marked link to |target|, replacing only what this
    script made there."""
    if os.path.lexists(link_path):
        if not made_here(link_path):
            raise CefNotFound("%s was not made by this script; it is left as "
                              "it is" % link_path)
        if link_path.is_symlink():
            link_path.unlink()
            link_mark(link_path).unlink()
        else:
            shutil.rmtree(link_path)
    link_path.parent.mkdir(parents=True, exist_ok=True)
    link_path.symlink_to(target)
    link_mark(link_path).write_text(str(target) + "\n")


def use_tree(tree, platform, dest, wheel_cache):
    """Reaches |tree| through <dest>/<its tree name>, completing a source-only
    SDK tree with the wheel's binaries."""
    root = dest / SDK_TREES[platform]
    if tree.resolve() == root.resolve():
        return root  # Already there.
    if is_full_distribution(tree, platform):
        point_at(root, tree.resolve())
        return root
    if root.is_symlink():
        if not made_here(root):
            raise CefNotFound("%s was not made by this script; it is left as "
                              "it is" % root)
        root.unlink()
        link_mark(root).unlink()
    try:
        return cef_distribution.assemble(platform, tree.parent.resolve(),
                                         wheel_cache, dest,
                                         tree=tree.resolve())
    except cef_distribution.AssemblyError as error:
        raise CefNotFound(str(error))


def shared_sdk_roots(project):
    roots = [project.parent / "shared" / "cef"]
    try:
        origin = subprocess.run(["git", "-C", str(project), "remote",
                                 "get-url", "origin"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL,
                                text=True).stdout.strip()
    except OSError:
        origin = ""  # No git: a clone's origin cannot be asked.
    if origin and pathlib.Path(origin).is_dir():
        roots.append(pathlib.Path(origin).parent / "shared" / "cef")
    return roots


class NoDowngradeRedirects(urllib.request.HTTPRedirectHandler):
    """Follows redirects, but never from https to plain http: the checksum
    and the archive would then come unprotected."""

    def redirect_request(self, request, fp, code, message, headers, new_url):
        if (request.full_url.lower().startswith("https:") and
                not new_url.lower().startswith("https:")):
            raise CefNotFound("%s redirects to %s, from https to plain http: "
                              "refused" % (request.full_url, new_url))
        return super().redirect_request(request, fp, code, message, headers,
                                        new_url)


OPENER = urllib.request.build_opener(NoDowngradeRedirects)

# Every network step runs in a worker process, which is killed when the
# step's deadline passes. Killing the process ends whatever it waits in:
# name resolution (getaddrinfo cannot be interrupted from another thread),
# connecting to each address in turn, the TLS handshake and every read,
# over whichever socket the libraries made or wrapped. Shutting sockets
# down from a timer misses those: TLS detaches the plain socket it wraps,
# and a descriptor shut after its socket closed may already belong to
# another file. The kernel closes a killed worker's descriptors, and none
# of this process's.


def end_with_parent(parent):
    """Has the kernel kill this worker when |parent|, the process that
    started it, ends, even by SIGKILL, so that no worker goes on writing a
    .part that a later run reads. |parent| is taken before the fork: a
    parent that ended in between has left this worker to another parent,
    which the check below sees."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass  # Not Linux: the parent kills its workers as it unwinds.
    if os.getppid() != parent:
        os._exit(1)


def fetch_in_worker(conn, url, headers, kept_digest, parent):
    """The worker: opens |url|, sends what came, then does what the parent
    asks with the body. Failures go to the parent as (kind, text). A body
    saved after the bytes |kept_digest| hashed is hashed on from there, so
    that no byte is read twice."""
    end_with_parent(parent)
    try:
        response = OPENER.open(urllib.request.Request(url, headers=headers),
                               timeout=NETWORK_TIMEOUT)
    except urllib.error.HTTPError as error:
        conn.send(("http_error", error.code, str(error.reason)))
        return
    except CefNotFound as error:
        conn.send(("refused", str(error)))
        return
    except (OSError, http.client.HTTPException) as error:
        conn.send(("failed", str(error)))
        return
    with response:
        conn.send(("head", response.status, list(response.headers.items())))
        command = conn.recv()
        try:
            if command[0] == "read":
                # Up to the given number of bytes, one receive at a time.
                left = command[1]
                while left > 0:
                    chunk = response.read1(left)
                    if not chunk:
                        break
                    conn.send(("data", chunk))
                    left -= len(chunk)
            elif command[0] == "save":
                appending, room = command[2], command[3]
                digest = (kept_digest.copy() if appending and kept_digest
                          else hashlib.sha1())
                with open(command[1], "ab" if appending else "wb") as out:
                    while True:
                        chunk = response.read1(min(1 << 20, room + 1))
                        if not chunk:
                            break
                        if len(chunk) > room:
                            # Nothing is written past the bound.
                            conn.send(("too_large",))
                            return
                        room -= len(chunk)
                        out.write(chunk)
                        out.flush()
                        digest.update(chunk)
                        conn.send(("wrote", len(chunk)))
                conn.send(("end", digest.hexdigest()))
                return
        except (OSError, http.client.HTTPException) as error:
            conn.send(("failed", str(error)))
            return
    conn.send(("end",))


class Fetch:
    """A GET of |url| in a worker process. Each wait for the worker names
    its step, and the worker is killed when the step's time is up. A body
    saved after kept bytes is hashed on from |kept_digest|, which the
    forked worker shares."""

    def __init__(self, url, headers=None, kept_digest=None):
        self.url = url
        context = multiprocessing.get_context("fork")
        self.conn, child = context.Pipe()
        self.worker = context.Process(
            target=fetch_in_worker,
            args=(child, url, headers or {}, kept_digest, os.getpid()),
            daemon=True)
        self.worker.start()
        child.close()
        self.status, self.headers = None, {}

    def __enter__(self):
        return self

    def __exit__(self, *error):
        self.close()
        return False

    def close(self):
        if self.worker.is_alive():
            self.worker.kill()
        self.worker.join()
        self.conn.close()

    def given_up(self, step, limit):
        self.close()
        return CefNotFound("%s was given up: %s took longer than its limit "
                           "of %d s" % (self.url, step, limit))

    def receive(self, step, limit, until, wait_at_most=None):
        """The worker's next message, or None when |wait_at_most| seconds
        passed without one. At |until| the step is given up."""
        left = until - time.monotonic()
        wait = left if wait_at_most is None else min(left, wait_at_most)
        if left <= 0 or not self.conn.poll(max(wait, 0)):
            if time.monotonic() >= until:
                raise self.given_up(step, limit)
            return None
        try:
            message = self.conn.recv()
        except EOFError:
            self.close()
            raise OSError("the download's worker ended unexpectedly")
        if message[0] == "http_error":
            self.close()
            raise urllib.error.HTTPError(self.url, message[1], message[2],
                                         http.client.HTTPMessage(),
                                         io.BytesIO())
        if message[0] == "refused":
            self.close()
            raise CefNotFound(message[1])
        if message[0] == "failed":
            self.close()
            raise OSError(message[1])
        return message

    def open(self, step, limit):
        """Waits for the status line and headers, within |limit| s of the
        worker's start: name resolution, connecting and the TLS handshake
        count too."""
        until = time.monotonic() + limit
        message = self.receive(step, limit, until)
        _, self.status, headers = message
        self.headers = http.client.HTTPMessage()
        for name, value in headers:
            self.headers[name] = value
        return self

    def read(self, most, step, limit, until):
        """Up to |most| bytes of the body, in by |until|."""
        self.conn.send(("read", most))
        data = b""
        while True:
            message = self.receive(step, limit, until)
            if message[0] == "end":
                return data
            data += message[1]

    def save(self, path, append, room, on_written, step, limit):
        """Writes the body to |path| (after what it holds, with |append|)
        within |limit| s, calling |on_written| with the bytes written so far
        after each receive and at least once a second, so that it can check
        the pace. A body longer than |room| bytes is refused when it would
        go past it, with nothing written past it. Returns how many bytes
        were written, and the SHA-1 of the whole file."""
        until = time.monotonic() + limit
        self.conn.send(("save", str(path), append, room))
        written = 0
        while True:
            message = self.receive(step, limit, until, wait_at_most=1)
            if message and message[0] == "end":
                return written, message[1]
            if message and message[0] == "too_large":
                self.close()
                raise CefNotFound(
                    "%s sent more than %d bytes, the most a CEF archive may "
                    "be: given up at that bound; what came is kept and "
                    "resumed next time" % (self.url, MAX_ARCHIVE_BYTES))
            if message:
                written += message[1]
            on_written(written)


def open_url(url, headers=None, kept_digest=None):
    """Opens |url|: connected, with the status line and headers in, within
    HEADERS_DEADLINE."""
    return Fetch(url, headers, kept_digest).open(
        "connecting and the status line and headers", HEADERS_DEADLINE)


def fetch_sha1_text(url):
    """The .sha1 file at |url|, read whole within SHA1_DEADLINE; one larger
    than MAX_SHA1_BYTES holds no SHA-1 line and is refused."""
    step = "the .sha1 file"
    until = time.monotonic() + SHA1_DEADLINE
    with Fetch(url) as fetch:
        fetch.receive(step, SHA1_DEADLINE, until)
        data = fetch.read(MAX_SHA1_BYTES + 1, step, SHA1_DEADLINE, until)
    if len(data) > MAX_SHA1_BYTES:
        raise CefNotFound("%s is larger than %d bytes, the most a .sha1 file "
                          "may hold: refused" % (url, MAX_SHA1_BYTES))
    return data.decode("ascii", errors="replace")


def show_progress(name, done, total, last_shown):
    """Prints how far the download is, every 5 % (or 16 MB when the size is
    not known); returns what was shown."""
    step = total // 20 if total else 16 << 20
    if done < total and done - last_shown < max(step, 1):
        return last_shown
    if total:
        print("  %s: %.1f of %.1f MB (%d %%)" % (
            name, done / 1e6, total / 1e6, 100 * done // total),
            file=sys.stderr, flush=True)
    else:
        print("  %s: %.1f MB" % (name, done / 1e6), file=sys.stderr,
              flush=True)
    return done


class Pace:
    """Ends a download that takes too long in all, or goes too slowly."""

    def __init__(self, url):
        self.url = url
        self.started = time.monotonic()
        self.limit = DOWNLOAD_DEADLINE
        self.samples = [(self.started, 0)]

    def check(self, done):
        now = time.monotonic()
        if now - self.started > self.limit:
            raise CefNotFound(
                "%s was given up after %.0f s: a download must end within "
                "%d s, time for the largest archive allowed (%d MB) at %d "
                "kB/s; what came is kept and resumed next time"
                % (self.url, now - self.started, self.limit,
                   MAX_ARCHIVE_BYTES // 1_000_000, DEADLINE_RATE // 1000))
        self.samples.append((now, done))
        # The oldest sample kept is the last one at least RATE_WINDOW old.
        while (len(self.samples) > 1 and
               self.samples[1][0] <= now - RATE_WINDOW):
            self.samples.pop(0)
        since, done_then = self.samples[0]
        if (now - self.started >= RATE_WINDOW and
                done - done_then < MIN_RATE * (now - since)):
            raise CefNotFound(
                "%s was given up after %.0f s: it brought %d bytes in the "
                "last %.0f s, slower than the slowest allowed rate of %d kB/s "
                "over %d s; what came is kept and resumed next time"
                % (self.url, now - self.started, done - done_then,
                   now - since, MIN_RATE // 1000, RATE_WINDOW))


def resume_point(partial, info, expected_sha1):
    """How many bytes of |partial| can be resumed: all of them when they
    were fetched for the same .sha1, else none (and they are removed). The
    .part-sha1 beside a .part is the mark that this script made it."""
    if partial.is_file() and not info.is_file():
        raise CefNotFound("%s was not made by this script (no %s beside it); "
                          "it is left as it is: move it away" % (partial,
                                                                 info.name))
    if partial.is_file() and info.read_text().split() == [expected_sha1]:
        return partial.stat().st_size
    for stale in (partial, info):
        if stale.exists():
            stale.unlink()
    return 0


def starting_over(partial, path, why):
    print("  %s: %s; starting over" % (path.name, why), file=sys.stderr,
          flush=True)
    partial.unlink()


def open_resumed(url, partial, path, have, kept):
    """Opens |url| for the bytes after the |have| in |partial|, whose hash
    is |kept|: the response and how many bytes of |partial| it goes on
    from. A server that cannot
    resume there (416, or a range that starts elsewhere) gets the whole
    file asked for again, and one that sends the whole file (200) starts it
    anew; the .part is dropped either way."""
    if not have:
        return open_url(url), 0
    try:
        response = open_url(url, {"Range": "bytes=%d-" % have}, kept)
    except urllib.error.HTTPError as error:
        if error.code != 416:
            raise
        error.close()
        starting_over(partial, path, "the server cannot resume after the %d "
                      "bytes kept (416)" % have)
        return open_url(url), 0
    if response.status != 206:
        starting_over(partial, path, "the server sent the whole file")
        return response, 0
    if not response.headers.get("Content-Range", "").startswith(
            "bytes %d-" % have):
        response.close()
        starting_over(partial, path, "the server's range (%s) does not start "
                      "after the %d bytes kept" % (
                          response.headers.get("Content-Range"), have))
        return open_url(url), 0
    print("  resuming %s after %d bytes" % (path.name, have),
          file=sys.stderr, flush=True)
    return response, have


def download(url, path, expected_sha1):
    """Downloads |url| to |path|, which appears only once its SHA-1 is
    |expected_sha1|. What came before an interruption stays in a .part file
    and is resumed with a Range request when the server offers the same
    file; a .part that is whole already is used as it is. The whole file is
    checked either way."""
    partial = path.with_name(path.name + ".part")
    info = path.with_name(path.name + ".part-sha1")
    have = resume_point(partial, info, expected_sha1)
    info.write_text(expected_sha1 + "\n")
    # The kept bytes are read once: their hash tells whether they are the
    # whole file, and a resumed download goes on from it.
    kept = fetch_cef.file_hash(partial, "sha1") if have else None
    # A run cut short after the last byte came leaves a whole .part, which
    # no server would resume (it answers 416): it is checked here instead.
    if kept and kept.hexdigest() == expected_sha1:
        print("  %s: the %d bytes kept are the whole file" % (path.name, have),
              file=sys.stderr, flush=True)
        partial.rename(path)
        info.unlink()
        return
    response, have = open_resumed(url, partial, path, have, kept)
    with response:
        length = int(response.headers.get("Content-Length") or 0)
        total = have + length
        if total > MAX_ARCHIVE_BYTES:
            raise CefNotFound(
                "%s announces %d bytes, more than the %d a CEF archive may "
                "be: refused, nothing of it was written"
                % (url, total, MAX_ARCHIVE_BYTES))
        pace = Pace(url)
        shown = 0

        def on_written(written):
            nonlocal shown
            shown = show_progress(path.name, have + written, total, shown)
            pace.check(have + written)

        written, sha1 = response.save(partial, have > 0,
                                      MAX_ARCHIVE_BYTES - have, on_written,
                                      "the archive", pace.limit)
    done = have + written
    if total and done != total:
        raise CefNotFound("%s ended after %d of %d bytes; what came is kept "
                          "and resumed next time" % (url, done, total))
    if sha1 != expected_sha1:
        partial.unlink()
        info.unlink()
        raise CefNotFound(
            "%s does not match its .sha1 (SHA-1 %s, expected %s): refused, "
            "nothing was extracted" % (url, sha1, expected_sha1))
    partial.rename(path)
    info.unlink()


def sha1_of(path):
    return fetch_cef.file_digest(path, "sha1")


def is_extracted(target, sha1):
    """Whether |target| was extracted whole from the archive with |sha1|."""
    marker = target / EXTRACTED_MARK
    return marker.is_file() and marker.read_text().strip() == sha1


def remove_made_here(folder, mark):
    """Removes |folder| when this script made it (it holds |mark|); stops
    when something else is there, which is left as it is."""
    if not os.path.lexists(folder):
        return
    if (not folder.is_symlink() and folder.is_dir() and
            not any(folder.iterdir())):
        folder.rmdir()  # Empty: nothing anyone made is lost.
        return
    if folder.is_symlink() or not (folder / mark).is_file():
        raise CefNotFound("%s was not made by this script; it is left as it "
                          "is: move it away, or name another "
                          "--download-cache" % folder)
    shutil.rmtree(folder)


def refused_member(member, folder_name):
    """Why an archive member may not be extracted, or None: only plain files
    and folders inside the one top folder are."""
    parts = pathlib.PurePosixPath(member.name).parts
    if member.name.startswith("/"):
        return "an absolute path"
    if ".." in parts:
        return "a path that leaves its folder"
    if not parts or parts[0] != folder_name:
        return "outside the top folder %s" % folder_name
    if member.issym() or member.islnk():
        return "a link"
    if not (member.isfile() or member.isdir()):
        return "neither a file nor a folder"
    return None


def extract(archive, sha1, folder_name, dest):
    """Extracts |archive|, whose SHA-1 was checked to be |sha1| and whose one
    top folder is |folder_name|, into |dest|; a half-done extraction is
    never taken for a whole one."""
    target = dest / folder_name
    if is_extracted(target, sha1):
        return target
    staging = dest / (".extracting-" + folder_name)
    # Only folders this script made are removed: an earlier extraction, or
    # one cut short.
    remove_made_here(staging, STAGING_MARK)
    remove_made_here(target, EXTRACTED_MARK)
    staging.mkdir(parents=True)
    (staging / STAGING_MARK).write_text("Made by scripts/get_cef.py.\n")
    with tarfile.open(archive, "r:bz2") as tar:
        for member in tar.getmembers():
            why = refused_member(member, folder_name)
            if why:
                shutil.rmtree(staging)
                raise CefNotFound("%s holds %s, %s: refused, nothing was "
                                  "extracted" % (archive, member.name, why))
        # Checked above; Python's own "data" filter too where it has one.
        if hasattr(tarfile, "data_filter"):
            tar.extractall(staging, filter="data")
        else:
            tar.extractall(staging)
    # Marked before it moves into place, so that a run cut short after the
    # move still finds it marked as this script's.
    (staging / folder_name / EXTRACTED_MARK).write_text(sha1 + "\n")
    (staging / folder_name).rename(target)
    shutil.rmtree(staging)
    return target


def official_distribution(platform, dest, download_cache):
    """CEF's official binary distribution, downloaded once and checked."""
    folder_name = OFFICIAL_NAME % CEF_PLATFORM_NAMES[platform]
    file_name = folder_name + ".tar.bz2"
    base = os.environ.get("SUBPROCESS_CEF_DOWNLOAD_URL") or DEFAULT_DOWNLOAD_URL
    url = base.rstrip("/") + "/" + file_name
    if not base.lower().startswith("https:"):
        print("get_cef: %s is not https: the download is checked only "
              "against the mirror's own .sha1" % base, file=sys.stderr)
    archive = download_cache / file_name
    sha1_file = download_cache / (file_name + ".sha1")
    download_cache.mkdir(parents=True, exist_ok=True)
    known = sha1_file.read_text().strip() if sha1_file.is_file() else ""
    # Extracted whole from a checked download: nothing to read again.
    if known and is_extracted(download_cache / folder_name, known):
        return download_cache / folder_name
    try:
        if not (archive.is_file() and known and sha1_of(archive) == known):
            print("Downloading CEF %s for %s from %s" % (VERSION, platform, url),
                  file=sys.stderr, flush=True)
            try:
                expected = fetch_sha1_text(url + ".sha1").split()[0].lower()
            except (urllib.error.HTTPError, IndexError) as error:
                # The server answered, but has no checksum to offer.
                raise CefNotFound("no .sha1 at %s.sha1 (%s): a download that "
                                  "cannot be checked is not used" % (url, error))
            if len(expected) != 40 or any(c not in "0123456789abcdef"
                                          for c in expected):
                raise CefNotFound("%s.sha1 holds no SHA-1" % url)
            download(url, archive, expected)
            sha1_file.write_text(expected + "\n")
            known = expected
    except (urllib.error.URLError, http.client.HTTPException, OSError) as error:
        raise CefNotFound("%s could not be downloaded: %s" % (url, error))
    try:
        return extract(archive, known, folder_name, download_cache)
    except (OSError, tarfile.TarError) as error:
        raise CefNotFound("%s could not be extracted into %s: %s"
                          % (archive, download_cache, error))


def is_inside(path, folder):
    path, folder = path.resolve(), folder.resolve()
    return path == folder or folder in path.parents


def find(platform, project, dest, wheel_cache, download_cache):
    root = dest / SDK_TREES[platform]
    named = os.environ.get("SUBPROCESS_CEF_SDK_ROOT")
    own = users_own(root, platform)
    if own and not named:
        return own
    if named:
        named_path = pathlib.Path(named)
        if not named_path.is_dir():
            raise CefNotFound("SUBPROCESS_CEF_SDK_ROOT=%s is no folder" % named)
        trees = trees_in(named_path, platform)
        if not trees:
            raise CefNotFound("SUBPROCESS_CEF_SDK_ROOT=%s holds no CEF %s tree "
                              "for %s" % (named, VERSION, platform))
        tree = trees[0]
        if tree.resolve() != root.resolve() and is_inside(tree, dest):
            raise CefNotFound(
                "SUBPROCESS_CEF_SDK_ROOT=%s names %s, inside %s, where this "
                "script makes its links; move the tree elsewhere and name it "
                "there" % (named, tree, dest))
        if own and tree.resolve() != root.resolve():
            raise CefNotFound(
                "SUBPROCESS_CEF_SDK_ROOT=%s names %s, but %s holds a "
                "distribution this script did not make; move one of them, or "
                "unset SUBPROCESS_CEF_SDK_ROOT to use the one in place"
                % (named, tree, root))
        return use_tree(tree, platform, dest, wheel_cache)
    for shared in shared_sdk_roots(project):
        if not shared.is_dir():
            continue
        trees = [tree for tree in trees_in(shared, platform)
                 if tree.name == SDK_TREES[platform]]
        if trees:
            return use_tree(trees[0], platform, dest, wheel_cache)
    tree = official_distribution(platform, dest, download_cache)
    if not is_full_distribution(tree, platform):
        raise CefNotFound("%s is not a CEF binary distribution" % tree)
    point_at(root, tree)
    return root


def main():
    project = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--platform", choices=sorted(CEF_PLATFORM_NAMES),
                        required=True)
    parser.add_argument("--dest", default=str(project / "build" / "cef-sdk"),
                        help="where the presets find the distribution")
    parser.add_argument("--wheel-cache", default=str(project / "build" / "cef"),
                        help="cache of the wheels' files (for machines without internet)")
    parser.add_argument("--download-cache",
                        default=str(project / "build" / "cef-download"),
                        help="where official distributions are kept")
    args = parser.parse_args()
    dest = pathlib.Path(args.dest).resolve()
    wheel_cache = pathlib.Path(args.wheel_cache).resolve()
    started = time.monotonic()
    try:
        try:
            wheel_cache.mkdir(parents=True, exist_ok=True)
            root = find(args.platform, project, dest, wheel_cache,
                        pathlib.Path(args.download_cache).resolve())
        except OSError as error:
            raise CefNotFound("a file could not be read or written: %s"
                              % error)
    except CefNotFound as error:
        print("get_cef: CEF %s for %s was not found: %s.\n"
              "Set SUBPROCESS_CEF_SDK_ROOT to a CEF %s binary distribution "
              "or SDK tree on this machine, or SUBPROCESS_CEF_DOWNLOAD_URL to "
              "a mirror that serves %s.tar.bz2 and its .sha1 (after %.1f s)."
              % (VERSION, args.platform, error, VERSION,
                 OFFICIAL_NAME % CEF_PLATFORM_NAMES[args.platform],
                 time.monotonic() - started), file=sys.stderr)
        return 1
    print(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
