#!/usr/bin/env bash
# Builds a wheel of the Python package and makes it stand alone: auditwheel
# copies the shared libraries it links beyond the manylinux set (libzstd,
# liblz4, libcurl, ...) into the wheel and points the extension at them.
#
#   bash scripts/build_wheel.sh [output-directory, default dist]
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-dist}")"
py="${PYTHON:-.venv/bin/python}"
rm -rf "$out/raw"
mkdir -p "$out/raw"
"$py" -m build --wheel --no-isolation --outdir "$out/raw" . >&2
"$py" -m auditwheel repair --wheel-dir "$out" "$out"/raw/*.whl >&2
rm -rf "$out/raw"
ls "$out"/*.whl
