#!/usr/bin/env bash
# Saves a picture of each window into docs/screenshots/, under a virtual
# display. Run from the repository after a build:
#   bash docs/make-screenshots.sh [build folder]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
xvfb-run -a -s "-screen 0 1600x1200x24" \
  "$build/src/window/kelvane_screenshots" "$here/docs/screenshots" "$here/examples/harbour-line.OUT"
