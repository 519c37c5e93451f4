#!/usr/bin/env bash
# scripts/try installs only what trying needs: it sets up without the test packages, and a tree
# configured without GoogleTest and Google Benchmark still has every target it builds.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail=0
setup=$(grep -F '/scripts/setup"' "$root/scripts/try")
[ "$setup" = '"$root/scripts/setup" --try' ] || { echo "FAIL: scripts/try sets up with: $setup" >&2; fail=1; }
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  >"$tree/configure.log" 2>&1 || { cat "$tree/configure.log" >&2; exit 1; }
targets=$(grep -o -- '--target [a-z_]*' "$root/scripts/try" | cut -d' ' -f2)
[ -n "$targets" ] || { echo "FAIL: scripts/try names no target" >&2; fail=1; }
for target in $targets; do
  ninja -C "$tree" -t query "$target" >/dev/null 2>&1 || { echo "FAIL: no target $target without the test packages" >&2; fail=1; }
done
exit $fail
