#!/usr/bin/env bash
# Builds the libFuzzer targets (configuring their build folder when needed) and runs each one for
# the given number of seconds with the dictionary and a scratch copy of its seed corpus, so that
# the committed corpus never grows by itself. Prints the executions per target; exits non-zero
# when any target found a crash, leak or hang (the input is kept under the build folder).
#
#   tests/fuzz/run.sh [seconds-per-target] [target...]
#
# Environment: TILARA_FUZZ_BUILD (default <repo>/build-fuzz), TILARA_FUZZ_JOBS (build jobs, 2).
set -euo pipefail

seconds=${1:-10}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]] || (( seconds == 0 )); then
  echo "usage: $0 [seconds-per-target] [target...]" >&2
  exit 2
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${TILARA_FUZZ_BUILD:-$root/build-fuzz}
jobs=${TILARA_FUZZ_JOBS:-2}

# Longest input per target: enough for a whole request, file or body of the kind it reads, short
# enough that the fuzzer spends its time on shapes rather than on sheer length.
declare -A max_len=(
  [fuzz_config]=8192 [fuzz_dispatch]=8192 [fuzz_messages]=4096 [fuzz_requestframing]=8192
  [fuzz_postdata]=8192 [fuzz_query]=2048 [fuzz_requestheaders]=8192 [fuzz_sessions]=2048
  [fuzz_urldecode]=1024 [fuzz_users]=8192
)

if (( $# > 0 )); then
  targets=("$@")
else
  targets=()
  for source in "$here"/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    [[ $name == fuzz_support ]] || targets+=("$name")
  done
fi

if [[ ! -f $build/CMakeCache.txt ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTILARA_BUILD_FUZZ=ON -DTILARA_BUILD_GUI=OFF -DTILARA_BUILD_TESTS=OFF \
    -DTILARA_BUILD_BENCH=OFF -DTILARA_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tilara-fuzz-run-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"

failed=0
printf '%-22s %12s %8s  %s\n' target executions seconds result
for target in "${targets[@]}"; do
  corpus=$scratch/$target
  mkdir -p "$corpus"
  if [[ -d $here/corpus/$target ]]; then cp -R "$here/corpus/$target/." "$corpus/"; fi
  log=$scratch/$target.log
  started=$SECONDS
  status=0
  # -timeout catches a hang on one input; -print_funcs=0 spares the symbolizer on every new
  # function, which would otherwise eat most of a short run.
  "$build/$target" "$corpus" -dict="$here/tilara.dict" -max_total_time="$seconds" \
    -max_len="${max_len[$target]:-4096}" -timeout=30 -print_final_stats=1 -print_funcs=0 \
    -artifact_prefix="$artifacts/$target-" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if (( status == 0 )); then
    result=ok
  else
    result="FAILED (exit $status)"
    failed=1
  fi
  printf '%-22s %12s %8s  %s\n' "$target" "${runs:-?}" $((SECONDS - started)) "$result"
  if (( status != 0 )); then
    grep -E 'ERROR|invariant broken|SUMMARY|Test unit written|#[0-9]+ 0x' "$log" | head -n 40 >&2 || true
  fi
done
exit $failed
