#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: does nothing (and needs no network) when everything is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake make pkg-config
  protobuf-compiler libprotobuf-dev
  libabsl-dev libjsoncpp-dev rapidjson-dev libicu-dev libfarmhash-dev
  pybind11-dev python3-dev python3-pytest
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  tzdata  # the log's time-zone tests read zone files, right/ ones included
  python3-requests  # a test runs a host whose HTTP client is built on requests
  python3-gi gir1.2-soup-3.0  # a test runs a host on a GLib main loop with libsoup
  python3-pyqt5  # a test runs a host on Qt (QNetworkAccessManager), offscreen
  python3-pyqt6  # the same Qt host runs on Qt 6 too, in a process of its own
  python3-urllib3  # a test runs a host on a bare urllib3 (requests brings it too)
  python3-gevent  # a test runs a host on gevent: greenlets on one thread, patched sockets
  python3-httpx python3-uvloop  # a test runs a host on asyncio (uvloop's loop) with httpx
  python3-anyio  # a test runs a host on anyio (its asyncio backend) with httpx
  python3-eventlet  # the same greenlet host runs on eventlet too, a process per library
  python3-tornado  # a test runs a host on Tornado's IOLoop with its AsyncHTTPClient
  python3-pycurl  # a test runs a host on libcurl's CurlMulti, on a loop thread of its own
  python3-protobuf  # a test imports a host's own generated schema modules beside the module
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
