#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer, writes their seed corpora with the engine's
# own writers, and runs every target for SECONDS seconds (default 10), one after the other.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# Environment: FUZZ_BUILD_DIR (default build-libfuzzer), FUZZ_JOBS (build jobs, default nproc),
# FUZZ_WORKERS (fuzzing processes per target, each for SECONDS, sharing the corpus; default 1),
# FUZZ_CORPUS_DIR (kept corpus, default FUZZ_BUILD_DIR/fuzz/corpus), FUZZ_ARGS (more libFuzzer
# options), FUZZ_CMAKE_ARGS (more CMake options for a new build folder). Each target reads its
# seeds, the inputs it found before and the regression fixtures of tests/regressions/fixtures/
# NAME/; new inputs go to the kept corpus. A crash, leak, sanitizer report or failed check stops
# that target, leaves the input in FUZZ_BUILD_DIR/fuzz/artifacts/ and makes the script exit
# nonzero after the other targets have run. One line per target gives its runs and time:
# "fuzz NAME: N runs in S s", with several workers the sum and then each worker's count
# ("(job 0: N, job 1: N, ...)").
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-10}
shift || true
build=${FUZZ_BUILD_DIR:-build-libfuzzer}
case $build in /*) ;; *) build=$root/$build ;; esac
jobs=${FUZZ_JOBS:-$(nproc)}
workers=${FUZZ_WORKERS:-1}
cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVIRIVU_FUZZ=ON -DVIRIVU_BENCH=OFF ${FUZZ_CMAKE_ARGS:-} >/dev/null || exit 1
fi
cmake --build "$build" -j "$jobs" --target fuzz_all >/dev/null || {
  cmake --build "$build" -j 1 --target fuzz_all 2>&1 | tail -40
  exit 1
}

bin=$build/fuzz
seeds=$bin/seeds
corpus=${FUZZ_CORPUS_DIR:-$bin/corpus}
case $corpus in /*) ;; *) corpus=$root/$corpus ;; esac
artifacts=$bin/artifacts
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus" "$artifacts"
"$bin/make_corpus" "$seeds" "$root" >/dev/null || { echo "fuzz: make_corpus failed"; exit 1; }

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for exe in "$bin"/fuzz_*; do targets+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for name in "${targets[@]}"; do
  exe=$bin/fuzz_$name
  if [ ! -x "$exe" ]; then echo "fuzz: no target $name"; failed+=("$name"); continue; fi
  mkdir -p "$corpus/$name" "$seeds/$name"
  dirs=("$corpus/$name" "$seeds/$name")
  [ -d "tests/regressions/fixtures/$name" ] && dirs+=("$root/tests/regressions/fixtures/$name")
  log=$bin/$name.log
  # With several workers libFuzzer writes each job's log as fuzz-JOB.log in the current folder.
  jobdir=$bin/$name.jobs
  rm -rf "$jobdir"
  mkdir -p "$jobdir"
  parallel=()
  [ "$workers" -gt 1 ] && parallel=(-jobs="$workers" -workers="$workers")
  # shellcheck disable=SC2086
  (cd "$jobdir" && "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "${parallel[@]}" ${FUZZ_ARGS:-} "${dirs[@]}") >"$log" 2>&1
  rc=$?
  each=""
  if [ "$workers" -gt 1 ]; then
    runs=0
    for ((j = 0; j < workers; ++j)); do
      jl=$jobdir/fuzz-$j.log
      n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$jl" 2>/dev/null | tail -1)
      [ -z "$n" ] && n=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$jl" 2>/dev/null | tail -1)
      each+="${each:+, }job $j: ${n:-?}"
      runs=$((runs + ${n:-0}))
      # A failing job's report goes into the target's log for the lines below.
      grep -q -E 'check failed|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|ERROR: libFuzzer|runtime error' \
        "$jl" 2>/dev/null && { cat "$jl" >>"$log"; rc=1; }
    done
    each=" ($each)"
    time=$seconds
  else
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    time=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\2/p' "$log" | tail -1)
  fi
  if [ $rc -ne 0 ]; then
    echo "fuzz $name: FAILED (exit $rc) after ${runs:-?} runs; log $log"
    # The first report and the engine's own frames of its stack.
    grep -m1 -A2 -E 'check failed|runtime error|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|ERROR: libFuzzer' "$log"
    grep -E '^ +#[0-9]+ .* in .*\.(cpp|h):[0-9]+' "$log" | grep -v '/fuzz/support/fuzz_support.cpp' | head -12
    failed+=("$name")
  else
    echo "fuzz $name: ${runs:-?} runs in ${time:-$seconds} s$each"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $artifacts)"
  exit 1
fi
