#!/usr/bin/env bash
# Installs everything the project needs (Debian and Python packages), builds it
# and runs a short demonstration. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  g++ make pkg-config
  python3-dev python3-venv
  libzstd-dev liblz4-dev
  libcurl4-openssl-dev libssl-dev libpugixml-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  clang-19 libclang-rt-19-dev
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
.venv/bin/pip install -q -r requirements-dev.txt

export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

# The package as built in build/python (the extension beside links to
# python/nuvra/*.py) goes on the virtual environment's path, so every rebuild
# of build/ (test.sh does one) reaches Python without another install step.
# `pip install .` builds a wheel instead. A .venv that links to a shared
# environment is left alone.
if [ ! -L .venv ]; then
  site="$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
  echo "$PWD/build/python" >"$site/nuvra-build.pth"
fi

PYTHONPATH="$PWD/build/python" .venv/bin/python examples/quickstart.py
