"""A download that ends within stated bounds, whatever the server does.

Every network step (name resolution, connecting, TLS, the status line and
headers, each read) runs in a worker process that is killed when its
deadline passes; an archive larger than the bound is refused or cut at it;
a download that stalls or trickles is given up; a download cut short is
resumed from its .part where the server allows and its SHA-1 still can be
checked; https is never redirected to plain http. What a failure says
names what was wanted and why it failed. scripts/get_cef.py fetches CEF's
official distribution through it; docs/getting-cef.md states every bound.
"""

import hashlib
import http.client
import io
import multiprocessing
import os
import signal
import sys
import time
import urllib.error
import urllib.request

import fetch_cef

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


class DownloadFailed(Exception):
    """A download that failed or was given up; the text says why."""


class NoDowngradeRedirects(urllib.request.HTTPRedirectHandler):
    """Follows redirects, but never from https to plain http: the checksum
    and the archive would then come unprotected."""

    def redirect_request(self, request, fp, code, message, headers, new_url):
        if (request.full_url.lower().startswith("https:") and
                not new_url.lower().startswith("https:")):
            raise DownloadFailed("%s redirects to %s, from https to plain http: "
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
    except DownloadFailed as error:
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
        return DownloadFailed("%s was given up: %s took longer than its limit "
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
            raise DownloadFailed(message[1])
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
                raise DownloadFailed(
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
        raise DownloadFailed("%s is larger than %d bytes, the most a .sha1 file "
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
            raise DownloadFailed(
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
            raise DownloadFailed(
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
        raise DownloadFailed("%s was not made by this script (no %s beside it); "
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
            raise DownloadFailed(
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
        raise DownloadFailed("%s ended after %d of %d bytes; what came is kept "
                          "and resumed next time" % (url, done, total))
    if sha1 != expected_sha1:
        partial.unlink()
        info.unlink()
        raise DownloadFailed(
            "%s does not match its .sha1 (SHA-1 %s, expected %s): refused, "
            "nothing was extracted" % (url, sha1, expected_sha1))
    partial.rename(path)
    info.unlink()


def sha1_of(path):
    return fetch_cef.file_digest(path, "sha1")
