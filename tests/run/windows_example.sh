#!/usr/bin/env bash
# Runs the bundled example through the Linux program and through the Windows
# program under Wine, in two folders, and compares their products: the
# workbooks cell by cell, the results files dataset by dataset, and the SES
# input file made from the example's input workbook (with CR LF line ends
# on Windows).
#
#   windows_example.sh LINUX_KELVANE WINDOWS_KELVANE_EXE
#
# Wine's settings (WINEPREFIX, ...) come from the environment.
set -euo pipefail
linux=$1
windows=$2
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-windows-example.XXXXXX")
trap 'rm -rf "$work"' EXIT

settings="{'file_type': 'output_file', 'ses_output_str': ['harbour-line.OUT'], 'output': ['Excel', 'Route', 'H5_file'], 'simtime': -1, 'visio_template': '', 'output_conversion': ''}"
# Names relative to the run folder, so that both programs are given the same text.
input_settings="{'file_type': 'dravel', 'dravel_path': 'harbour-line-input.xlsx', 'ses_output_str': ['harbour-line.inp'], 'ses_version': 'IP'}"

for side in linux windows; do
  mkdir -p "$work/$side/run" "$work/$side/input"
  cp "$repo/examples/harbour-line.OUT" "$work/$side/run/"
  cp "$repo/examples/harbour-line-input.xlsx" "$work/$side/input/"
done

status=0
(cd "$work/linux/run" && "$linux" --console --settings "$settings") > "$work/linux.log" 2>&1 || status=$?
(cd "$work/linux/input" && "$linux" --console --settings "$input_settings") >> "$work/linux.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/linux.log" >&2
  echo "windows_example: the Linux program ended with status $status" >&2
  exit 1
fi
(cd "$work/windows/run" && wine "$windows" --console --settings "$settings") > "$work/windows.log" 2>&1 || status=$?
(cd "$work/windows/input" && wine "$windows" --console --settings "$input_settings") >> "$work/windows.log" 2>&1 || status=$?
cat "$work/windows.log"
if [ "$status" -ne 0 ]; then
  echo "windows_example: kelvane.exe ended with status $status under Wine" >&2
  exit 1
fi

# The inputs are not products.
rm "$work"/*/run/harbour-line.OUT "$work"/*/input/harbour-line-input.xlsx
HDF5_PLUGIN_PATH=${HDF5_PLUGIN_PATH:-/usr/lib/x86_64-linux-gnu/hdf5/serial/plugins} \
  /usr/bin/python3 "$repo/tests/run/compare_products.py" --crlf 'input/*.inp' "$work/linux" "$work/windows"
