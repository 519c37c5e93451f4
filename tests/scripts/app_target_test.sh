#!/usr/bin/env bash
# The target scripts/run builds holds the application and what it loads at run time, and none of
# the tests, benchmarks or their fixtures.
set -euo pipefail
build=${HARKWELL_BUILD_DIR:?}
commands=$(ninja -C "$build" -t commands harkwell_app)
fail=0
for wanted in "-o harkwell " "rsvg-convert" "make_denoiser_model.py"; do
  grep -qF -- "$wanted" <<<"$commands" || { echo "FAIL: harkwell_app does not build: $wanted" >&2; fail=1; }
done
unwanted=$(grep -E -- '-o (tests|bench)/|fixtures|gtest|benchmark' <<<"$commands" | head -n 5 || true)
[ -z "$unwanted" ] || { echo "FAIL: harkwell_app builds test or benchmark parts:" >&2; echo "$unwanted" >&2; fail=1; }
grep -q -- '--target harkwell_app' "$(dirname "${BASH_SOURCE[0]}")/../../scripts/run" \
  || { echo "FAIL: scripts/run does not build harkwell_app alone" >&2; fail=1; }
exit $fail
