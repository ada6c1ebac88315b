#!/usr/bin/env bash
# Installs what is missing, builds gravlin (release, installed under /usr) and
# makes the Debian package build-release/gravlin_<version>_<arch>.deb. Prints
# the package's path on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --deploy
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DGRAVLIN_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build-release -j"$(nproc)" >&2
rm -f build-release/gravlin_*.deb
(cd build-release && cpack -G DEB >&2)
ls build-release/gravlin_*.deb
