#!/usr/bin/env bash
# `scripts/run.sh --json | python3 -m json.tool`, as a user runs it: the script's standard
# output must be the main job's JSON result alone, with what the package check and the
# build print on standard error. The main job's portfolio file goes to WORK_DIR.
#
#   run_script_json.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2

rm -rf "$work"
mkdir -p "$work"
status=0
"$source_dir/scripts/run.sh" --json --work-dir "$work/backtests" \
  >"$work/out.json" 2>"$work/err.txt" || status=$?
if [ "$status" -ne 0 ]; then
  echo "scripts/run.sh --json failed with $status" >&2
  cat "$work/out.json" "$work/err.txt" >&2
  exit 1
fi
if ! python3 -m json.tool "$work/out.json" >/dev/null; then
  echo "scripts/run.sh --json printed more than the JSON result; its standard output begins:" >&2
  head -c 2000 "$work/out.json" >&2
  exit 1
fi
echo "scripts/run.sh --json printed the result alone ($(wc -c <"$work/out.json") bytes)"
