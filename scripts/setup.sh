#!/usr/bin/env bash
# Installs what the project needs from Debian's packages. Packages come
# from the machine's Debian release; installing twice is quick. This step
# needs root (and, where the kernel runs no 32-bit programs, making the QEMU
# guest's image): run by another user, it asks sudo, and only when a
# package is missing.
set -euo pipefail

# Usage: setup.sh [native|demo|all]. "native" is enough for the Linux build;
# "demo" adds what scripts/demo.sh needs for the shipped executable (the
# i686 cross toolchain and 32-bit Wine); "all" (the default) adds the
# x86_64 cross toolchain, Wine for both targets (or the QEMU guest's tools,
# see below), clang's libFuzzer and the release tests' token that the tests
# use.
scope="${1:-all}"
packages=(
  cmake ninja-build g++ libgtest-dev python3 python3-pip
  # What the scripts call: git (get_cef.py asks a clone for its origin,
  # release.py builds a commit from it), openssl (the download test's
  # https mirror, the release test's certificates), osslsigncode (signing
  # a release) and util-linux's unshare (the PID namespace tests).
  git openssl osslsigncode util-linux
  # What the real libcef.so of CEF 3.3359 loads at start.
  libasound2 libatk1.0-0 libdbus-1-3 libexpat1 libfontconfig1 libglib2.0-0
  libnspr4 libnss3 libpango-1.0-0 libpangocairo-1.0-0 libx11-6 libx11-xcb1
  libxcb1 libxcomposite1 libxcursor1 libxdamage1 libxext6 libxfixes3 libxi6
  libxrandr2 libxrender1 libxss1 libxtst6
  # CEF's cefsimple (X11 headers) and watching it run: a virtual display,
  # strace to follow its processes, ImageMagick's import for screenshots,
  # tesseract's OCR to read them, and the font the test pages name.
  libx11-dev xvfb xauth x11-utils strace imagemagick
  tesseract-ocr tesseract-ocr-eng fonts-dejavu-core
)
case "$scope" in
  native) ;;
  demo|all)
    packages+=(g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine64) ;;
  *) echo "usage: $0 [native|demo|all]" >&2; exit 2 ;;
esac
if [[ "$scope" == all ]]; then
  packages+=(
    g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
    # libFuzzer with its sanitizers.
    clang libclang-rt-14-dev
    # The release tests' hardware token: SoftHSM, and the OpenSSL engine
    # through which osslsigncode signs with a PKCS#11 key.
    softhsm2 libengine-pkcs11-openssl
  )
fi

export DEBIAN_FRONTEND=noninteractive

# Runs a package command as root: directly for root, else through sudo.
as_root() {
  if ((EUID == 0)); then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo env DEBIAN_FRONTEND=noninteractive "$@"
  else
    echo "setup.sh: '$*' needs root, and sudo is not installed;" \
      "run scripts/setup.sh once as root." >&2
    exit 1
  fi
}

if ! command -v python3 >/dev/null; then
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends python3
fi

# The shipped i686 executable runs under Debian's 32-bit Wine where the
# kernel runs 32-bit programs, and otherwise in a QEMU guest that has it
# (scripts/wine32_guest.py), which only the tests use.
# SUBPROCESS_WINE32_WAY=direct or guest chooses.
if [[ "$scope" != native ]]; then
  way="${SUBPROCESS_WINE32_WAY:-}"
  if [[ -z "$way" ]]; then
    if python3 "$(dirname "$0")/runs_32bit_code.py"; then
      way=direct
    else
      way=guest
    fi
  fi
  if [[ "$way" == direct ]]; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      as_root dpkg --add-architecture i386
    fi
    packages+=(wine32:i386)
  elif [[ "$scope" == all ]]; then
    packages+=(qemu-system-x86 mmdebstrap e2fsprogs)
  fi
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' \
    || missing+=("$package")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
