#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/: clang, ASan + UBSan) and runs one
# target or all of them for SECONDS each, then prints per target the run time,
# executions, coverage and crashes.
#   bash scripts/fuzz.sh [all|json|envelope|mcp|code|baseurl|host|flags|policy|home|downloads|http_feed|text_file] [SECONDS]
# Defaults: all, 600 s each. The seeds in tests/fuzz/corpus/<target>/ are only
# read; new inputs go to build-fuzz/corpus/<target>/ and crash inputs to
# build-fuzz/crashes/<target>/. Replay one: build-fuzz/tests/fuzz/fuzz_<target> FILE
# Exits 1 when a target crashed.
set -euo pipefail
cd "$(dirname "$0")/.."

all=(json envelope mcp code baseurl host flags policy home downloads http_feed text_file)
which=${1:-all}
seconds=${2:-600}
if [[ $which == all ]]; then
  targets=("${all[@]}")
elif [[ " ${all[*]} " == *" $which "* ]]; then
  targets=("$which")
else
  echo "fuzz: unknown target $which (known: all ${all[*]})" >&2
  exit 2
fi
[[ $seconds =~ ^[0-9]+$ ]] || { echo "fuzz: SECONDS must be a number" >&2; exit 2; }

bash scripts/setup.sh --sanitizers
# Reports name files and lines only with a symbolizer the runtime can find.
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH
CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVO_FUZZ=ON -DTARVO_SANITIZE=address,undefined -DTARVO_TESTS=OFF >/dev/null
ninja -C build-fuzz -j2 "${targets[@]/#/fuzz_}"

# Inputs that nest or repeat need room; codes, URLs and options do not.
max_len() {
  case $1 in
    json | envelope | mcp) echo 65536 ;;
    # Lines longer than the 4 KiB read buffer.
    text_file) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

failed=0
summary=()
for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$t
  crashes=build-fuzz/crashes/$t
  log=build-fuzz/fuzz-$t.log
  mkdir -p "$corpus" "$crashes"
  before=$(find "$crashes" -type f | wc -l)
  echo "fuzz: $t for ${seconds}s (log: $log)"
  start=$(date +%s)
  # One forked worker: a crash is saved and fuzzing goes on to the end.
  build-fuzz/tests/fuzz/fuzz_"$t" "$corpus" "tests/fuzz/corpus/$t" \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$(max_len "$t")" -artifact_prefix="$crashes/" \
    >"$log" 2>&1 </dev/null || true
  took=$(($(date +%s) - start))
  # The last status line: "#N: cov: C ft: F corp: K exec/s: E oom/timeout/crash: a/b/c time: Ts".
  last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1 || true)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  cov=$(sed -E 's/.* cov: ([0-9]+) ft: ([0-9]+).*/\1 edges, \2 features/' <<<"$last")
  found=$(find "$crashes" -type f | wc -l)
  line="$t: ${took}s, ${execs:-?} executions, coverage ${cov:-?}, new crash files: $((found - before))"
  summary+=("$line")
  if ((found > before)); then
    failed=1
    find "$crashes" -type f -newermt "@$start" | sed 's/^/  crash: /'
    grep -m3 -E 'ERROR: |invariant broken|exception escaped' "$log" | sed 's/^/  /' || true
  fi
done

echo "fuzz summary:"
printf '  %s\n' "${summary[@]}"
exit $failed
