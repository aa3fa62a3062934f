#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine, as root, and builds OpenSSL 3.5
# once into a cache directory. Safe to run again: what is already there is reused.
#
# Prints, as its last line, the OpenSSL prefix to hand to CMake (OPENSSL_ROOT_DIR).
set -euo pipefail

DEPS_ROOT="${OSTREL_DEPS_ROOT:-/opt/ostrel-deps}"
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config dpkg-dev
  libsqlite3-dev sqlite3 nlohmann-json3-dev
  libopus-dev libspeex-dev libspeexdsp-dev libopencore-amrnb-dev libbcg729-dev libgsm1-dev
  libsamplerate0-dev libwebrtc-audio-processing-dev libasound2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format-14 mold
  iproute2 debian-archive-keyring ca-certificates perl
)

log() { echo "setup: $*" >&2; }

need_root() {
  if [ "$(id -u)" != 0 ]; then
    log "must run as root (it installs Debian packages)"; exit 1
  fi
}

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    log "Debian packages already installed"; return
  fi
  log "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The Debian mirror this machine already uses; never written into the repository.
system_mirror() {
  local m=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    m=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
        /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
    m=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^(https?|ftp):/) { print $i; exit } }' \
        /etc/apt/sources.list)
  fi
  if [ -z "$m" ]; then
    m=$(grep -rhoE '(https?)://[^ ]+' /etc/apt/sources.list.d/ 2>/dev/null | grep -v security | head -n 1 || true)
  fi
  [ -n "$m" ] || { log "cannot find the system's Debian mirror"; exit 1; }
  echo "$m"
}

existing_openssl() {
  local d
  for d in "$DEPS_ROOT"/openssl-3.5.*; do
    if [ -f "$d/.complete" ] && [ -f "$d/lib/libcrypto.a" ] && [ -f "$d/lib/ossl-modules/fips.so" ]; then
      echo "$d"; return 0
    fi
  done
  return 1
}

build_openssl() {
  local have
  if have=$(existing_openssl); then
    log "OpenSSL already built in $have"; echo "$have"; return
  fi
  local work="$DEPS_ROOT/apt-trixie" mirror
  mirror=$(system_mirror)
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" > "$work/sources.list"
  local aptopts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=-"
                 -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
                 -o "APT::Sandbox::User=root")
  log "fetching the OpenSSL source list from $mirror (trixie)"
  apt-get "${aptopts[@]}" update -qq >&2
  local versions v srcdir=""
  versions=$(apt-cache "${aptopts[@]}" showsrc openssl | awk '/^Version:/ { print $2 }' | sort -rV | uniq)
  for v in $versions; do
    case "$v" in 3.5.*) ;; *) continue ;; esac
    rm -rf "$work/src" && mkdir -p "$work/src"
    if (cd "$work/src" && apt-get "${aptopts[@]}" source -qq "openssl=$v" >&2); then
      srcdir=$(find "$work/src" -maxdepth 1 -mindepth 1 -type d -name 'openssl-*' | head -n 1)
      [ -n "$srcdir" ] && break
    fi
    log "could not fetch openssl $v, trying the next version"
  done
  [ -n "$srcdir" ] || { log "no OpenSSL 3.5 source could be fetched"; exit 1; }
  local upstream prefix
  upstream=$(basename "$srcdir" | sed 's/^openssl-//')
  prefix="$DEPS_ROOT/openssl-$upstream"
  log "building OpenSSL $upstream into $prefix"
  rm -rf "$prefix"
  (cd "$srcdir" &&
     ./Configure no-shared no-tests no-docs enable-fips --prefix="$prefix" --libdir=lib >&2 &&
     make -j"$(nproc)" >/dev/null &&
     make install_sw install_fips >/dev/null) || { log "OpenSSL build failed"; exit 1; }
  touch "$prefix/.complete"
  rm -rf "$work/src"
  echo "$prefix"
}

need_root
install_packages
build_openssl
