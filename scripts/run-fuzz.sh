#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a short while each, one after the other, and
# fails when any of them finds a crash, a sanitizer report, a leak, a timeout or an input over the
# memory bound. `make fuzz-run` builds the targets (`make fuzz`) and then runs this; CI does that.
#
#   scripts/run-fuzz.sh [BUILD_DIR]      default build/fuzz
#
# Environment: FUZZ_SECONDS (default 25) per target, FUZZ_RSS_MB (default 2048) per process,
# FUZZ_TIMEOUT (default 10) seconds per input.
#
# A target starts from the seeds kept in the tree for it, when there are any:
# fuzz/<folder>/corpus/<target>/ (files, one input each); url_fuzz also starts from every input of
# the URL conformance cases (tests/data/url_cases.json). New inputs go to a scratch corpus under
# BUILD_DIR/fuzz-runs/<target>/, never into the tree; the input of a finding is kept as
# BUILD_DIR/fuzz-runs/<target>/crash-… (or leak-…, timeout-…, oom-…) and the run's log beside it.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-25}
rss_mb=${FUZZ_RSS_MB:-2048}
timeout=${FUZZ_TIMEOUT:-10}

mapfile -t targets < <(find "$build/fuzz" -type f -name '*_fuzz' -perm -u+x 2>/dev/null | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzz: no fuzz targets under $build/fuzz (build them with make fuzz)" >&2
  exit 1
fi

# UBSan's checks are recoverable in the fuzz build: halting turns a report into a finding.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1

failed=()
for target in "${targets[@]}"; do
  name=$(basename "$target")
  folder=$(basename "$(dirname "$target")")
  work="$build/fuzz-runs/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  corpora=("$work/corpus")  # the first corpus receives what the run finds
  seeds="fuzz/$folder/corpus/$name"
  [ -d "$seeds" ] && corpora+=("$seeds")
  if [ "$name" = url_fuzz ]; then
    mkdir -p "$work/url_cases"
    python3 - "$work/url_cases" <<'EOF'
import json, pathlib, sys
out = pathlib.Path(sys.argv[1])
doc = json.loads(pathlib.Path("tests/data/url_cases.json").read_text(encoding="utf-8"))
for i, case in enumerate(doc["cases"]):
    (out / f"case-{i:04}").write_bytes(case["input"].encode("utf-8", "surrogatepass"))
EOF
    corpora+=("$work/url_cases")
  fi
  start=$(date +%s)
  status=0
  "$target" -max_total_time="$seconds" -rss_limit_mb="$rss_mb" -timeout="$timeout" \
    -artifact_prefix="$work/" -print_final_stats=1 "${corpora[@]}" >"$work/log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 || true)
  echo "run-fuzz: $name: exit $status after $(($(date +%s) - start)) s, ${runs:-?} inputs, ${cov:-cov: ?}"
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    tail -n 60 "$work/log" >&2
    ls "$work" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | sed "s|^|run-fuzz: kept $work/|" >&2 || true
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "run-fuzz: findings in: ${failed[*]} (logs under $build/fuzz-runs/)" >&2
  exit 1
fi
echo "run-fuzz: ${#targets[@]} targets, ${seconds} s each, no findings"
