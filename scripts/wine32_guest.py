#!/usr/bin/env python3
"""Runs commands under 32-bit Wine inside a QEMU guest.

For machines whose kernel cannot run 32-bit programs, where Debian's 32-bit
Wine cannot start the i686 builds (the shipped executable among them). The
guest is a Debian 12 system with 64- and 32-bit Wine and a ready 32-bit
Wine prefix, built once from Debian's
packages with mmdebstrap and cached outside the build tree, keyed on what it
holds. It boots with QEMU's TCG (no hardware virtualisation is needed) and
sees the project folder at the same path through a 9p share.

  wine32_guest.py image             builds the guest image unless cached
  wine32_guest.py run --share DIR -- COMMAND...
                                    runs COMMAND in the guest, prints its
                                    output and exits with its exit status

Inside the guest the 32-bit Wine prefix is GUEST_WINEPREFIX, and CEF's
runtime files under the share's build/cef are used from a copy in
memory: the real libcef.dll does not start from a 9p share.
"""

import argparse
import hashlib
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile

SUITE = "bookworm"
PACKAGES = [
    "linux-image-amd64", "mount", "kmod", "procps", "wine", "wine64",
    "wine32:i386", "libstdc++6",
    # The end-to-end browser tests: a display, a tracer and their driver.
    "xvfb", "xauth", "x11-utils", "strace", "libx11-6", "python3",
    # Its screenshot, read by OCR, and the font its pages name.
    "imagemagick", "tesseract-ocr", "tesseract-ocr-eng", "fonts-dejavu-core",
]
GUEST_WINEPREFIX = "/opt/wineprefix-win32"
CACHE_ROOT = pathlib.Path(
    os.environ.get("WINE32_GUEST_CACHE", "/var/cache/tessarin-wine32-guest"))

# The guest's first process: mounts what the command needs, runs the job
# named on the kernel command line and powers off.
GUEST_INIT = (pathlib.Path(__file__).resolve().parent /
              "wine32_guest_init.sh").read_text()


def image_key():
    """What the image holds: a new key makes a new image."""
    digest = hashlib.sha256()
    for part in [SUITE, GUEST_WINEPREFIX, GUEST_INIT] + PACKAGES:
        digest.update(part.encode() + b"\0")
    return digest.hexdigest()[:16]


def image_dir():
    return CACHE_ROOT / image_key()


def run_checked(command, **kwargs):
    print("+ " + " ".join(shlex.quote(str(part)) for part in command),
          flush=True)
    subprocess.run(command, check=True, **kwargs)


def create_wine_prefix(rootfs):
    """Creates the 32-bit prefix in a chroot of the image's tree: under TCG
    it would take minutes."""
    mounts = []
    try:
        for source, target, options in (("/proc", "proc", ["--bind"]),
                                        ("/sys", "sys", ["--bind"]),
                                        ("/dev", "dev", ["--rbind"])):
            run_checked(["mount"] + options + [source, str(rootfs / target)])
            mounts.append(rootfs / target)
        log = rootfs / "tmp" / "wineboot.log"
        with open(log, "wb") as output:
            subprocess.run(
                ["chroot", str(rootfs), "env", "WINEPREFIX=" + GUEST_WINEPREFIX,
                 "WINEARCH=win32", "WINEDEBUG=-all",
                 "WINEDLLOVERRIDES=mscoree,mshtml=", "HOME=/root",
                 "/usr/lib/wine/wine", "wineboot", "--init"],
                check=True, stdout=output, stderr=output,
                stdin=subprocess.DEVNULL)
            subprocess.run(
                ["chroot", str(rootfs), "env", "WINEPREFIX=" + GUEST_WINEPREFIX,
                 "/usr/lib/wine/wineserver32", "-w"],
                check=True, stdout=output, stderr=output)
        log.unlink()
        if not (rootfs / GUEST_WINEPREFIX.lstrip("/") / "system.reg").exists():
            raise RuntimeError("wineboot made no 32-bit prefix")
    finally:
        for mount in reversed(mounts):
            subprocess.run(["umount", "-R", str(mount)], check=False)


def build_image():
    target = image_dir()
    if (target / "image.ext4").exists():
        print("guest image: %s (cached)" % target)
        return target
    CACHE_ROOT.mkdir(parents=True, exist_ok=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="build-", dir=CACHE_ROOT))
    try:
        rootfs = work / "rootfs"
        run_checked(["mmdebstrap", "--variant=apt",
                     "--architectures=amd64,i386",
                     "--include=" + ",".join(PACKAGES), SUITE, str(rootfs)],
                    stdin=subprocess.DEVNULL)
        init = rootfs / "usr" / "local" / "sbin" / "guest-init"
        init.write_text(GUEST_INIT)
        init.chmod(0o755)
        create_wine_prefix(rootfs)
        boot = rootfs / "boot"
        shutil.copy(sorted(boot.glob("vmlinuz-*"))[-1], work / "vmlinuz")
        shutil.copy(sorted(boot.glob("initrd.img-*"))[-1], work / "initrd.img")
        used = int(subprocess.run(["du", "-sb", str(rootfs)], check=True,
                                  stdout=subprocess.PIPE,
                                  text=True).stdout.split()[0])
        size_mib = used // (1 << 20) + 1024
        run_checked(["mke2fs", "-q", "-t", "ext4", "-d", str(rootfs),
                     "-L", "guestroot", str(work / "image.ext4"),
                     "%dM" % size_mib])
        shutil.rmtree(rootfs)
        work.rename(target)
    finally:
        if work.exists():
            shutil.rmtree(work, ignore_errors=True)
    print("guest image: %s" % target)
    return target


def run_in_guest(share, command):
    """Runs |command| in a guest; a guest that ended without running it
    (it did not boot, or its kernel failed) is started once more."""
    for attempt in (1, 2):
        status = run_once_in_guest(share, command)
        if status is not None:
            return status
        print("the guest ended without running the command%s" %
              ("; starting it again" if attempt == 1 else ""),
              file=sys.stderr, flush=True)
    return 2


def run_once_in_guest(share, command):
    image = image_dir()
    if not (image / "image.ext4").exists():
        print("no guest image; run '%s image' first" % sys.argv[0],
              file=sys.stderr)
        return 2
    share = pathlib.Path(share).resolve()
    jobs = share / "build" / "wine32-guest"
    jobs.mkdir(parents=True, exist_ok=True)
    job = pathlib.Path(tempfile.mkdtemp(prefix="job-", dir=jobs))
    try:
        script = ["export WINEDEBUG=-all", "cd /",
                  " ".join(shlex.quote(part) for part in command)]
        (job / "command.sh").write_text("\n".join(script) + "\n")
        qemu = [
            "qemu-system-x86_64", "-accel", "tcg",
            # QEMU 7.2's TCG mishandles a 32-bit iret with SMAP on.
            "-cpu", "max,-smap", "-m", "3072", "-smp", "2",
            "-nodefaults", "-display", "none", "-no-reboot",
            "-serial", "file:%s" % (job / "console.log"),
            "-kernel", str(image / "vmlinuz"),
            "-initrd", str(image / "initrd.img"),
            "-append", "root=/dev/vda rw console=ttyS0 quiet "
            "init=/usr/local/sbin/guest-init guest_share=%s guest_job=%s"
            % (share, job),
            # Writes go to a temporary overlay: the cached image stays.
            "-drive", "file=%s,format=raw,if=virtio" % (image / "image.ext4"),
            "-snapshot",
            "-virtfs", "local,path=%s,mount_tag=share,"
            "security_model=passthrough,id=share" % share,
        ]
        subprocess.run(qemu, check=False, stdin=subprocess.DEVNULL)
        output = job / "output.log"
        if output.exists():
            sys.stdout.write(output.read_text(errors="replace"))
        status_file = job / "exit_status"
        if not status_file.exists():
            console = job / "console.log"
            if console.exists():
                lines = console.read_text(errors="replace").replace(
                    "\0", "").splitlines()
                sys.stdout.write("\n".join(lines[-40:]) + "\n")
            return None
        return int(status_file.read_text())
    finally:
        shutil.rmtree(job, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="action", required=True)
    commands.add_parser("image")
    run = commands.add_parser("run")
    run.add_argument("--share", required=True)
    run.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.action == "image":
        build_image()
        return 0
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    return run_in_guest(args.share, command)


if __name__ == "__main__":
    sys.exit(main())
