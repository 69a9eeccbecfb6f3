#!/usr/bin/env bash
# Runs every main-job command line of README.md as written: each `scripts/run.sh ...` line
# of a code block (continuation lines joined) runs the main job with that line's arguments,
# as run.sh hands them on after building. The lines run in a fresh folder that holds the
# repository's data/ folder, so the README's relative paths (data/sample/...) resolve. A
# `--csv` file the README names but the folder lacks (the user's own file) is made from the
# shipped sample the way that line reads it: its `--delimiter` between the values and its
# `--column-mapping` names in the header. Each line must exit with 0, and print the report
# unless it asks for help or JSON.
#
#   main_job_commands.sh README MAIN_JOB SOURCE_DIR WORK_DIR
set -euo pipefail
readme=$1
main_job=$2
source_dir=$3
work=$4
sample="$source_dir/data/sample/psx_sample_1m.csv"

rm -rf "$work"
mkdir -p "$work"
ln -s "$source_dir/data" "$work/data"

commands=()
current=""
while IFS= read -r line; do
  if [ -n "$current" ]; then
    trimmed="${line#"${line%%[![:space:]]*}"}"
    current="$current $trimmed"
  elif [[ "$line" == "    scripts/run.sh" || "$line" == "    scripts/run.sh "* ]]; then
    current="${line#    }"
  else
    continue
  fi
  if [[ "$current" == *\\ ]]; then
    current="${current%\\}"
    continue
  fi
  commands+=("$current")
  current=""
done <"$readme"
if [ "${#commands[@]}" -eq 0 ]; then
  echo "README.md shows no scripts/run.sh command line" >&2
  exit 1
fi

# The sample as the user's file of a command line: its delimiter and its column names.
make_user_file() {
  local file=$1 delimiter=$2 mapping=$3
  sed "s/,/$delimiter/g" "$sample" >"$work/$file"
  local pairs key value
  pairs=$(printf '%s' "$mapping" | grep -o '"[^"]*" *: *"[^"]*"' || true)
  while IFS= read -r pair; do
    [ -n "$pair" ] || continue
    key=$(printf '%s' "$pair" | sed 's/^"\([^"]*\)".*/\1/')
    value=$(printf '%s' "$pair" | sed 's/.*"\([^"]*\)"$/\1/')
    sed -i "1s/\(^\|$delimiter\)$key\($delimiter\|\$\)/\1$value\2/" "$work/$file"
  done <<<"$pairs"
}

for command in "${commands[@]}"; do
  eval "set -- ${command#scripts/run.sh}"
  csv="" delimiter="," mapping=""
  previous=""
  for arg in "$@"; do
    case "$previous" in
      --csv) csv=$arg ;;
      --delimiter) delimiter=$arg ;;
      --column-mapping) mapping=$arg ;;
    esac
    previous=$arg
  done
  if [ -n "$csv" ] && [ ! -e "$work/$csv" ]; then
    make_user_file "$csv" "$delimiter" "$mapping"
  fi
  status=0
  (cd "$work" && "$main_job" "$@") >"$work/out.txt" 2>"$work/err.txt" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "README command failed with $status: $command" >&2
    cat "$work/out.txt" "$work/err.txt" >&2
    exit 1
  fi
  if [[ " $* " != *" --help "* && " $* " != *" --json "* ]] && ! grep -q "Buy and hold" "$work/out.txt"; then
    echo "README command printed no report: $command" >&2
    cat "$work/out.txt" "$work/err.txt" >&2
    exit 1
  fi
  echo "README command ran: $command"
done
