#!/usr/bin/env bash
# scripts/build-ui: builds only when the UI's inputs changed, keeps the build tool's own output
# off the terminal on success, and shows it (and fails) when the build fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1" >&2; fail=1; fi; }

# A UI folder whose "npm" counts its builds and talks like Vite.
ui="$tmp/ui"
mkdir -p "$ui/src/lib" "$ui/static" "$ui/node_modules/.bin" "$tmp/bin"
echo '{"name":"x"}' > "$ui/package.json"
echo 'export default 1;' > "$ui/src/lib/a.ts"
echo 'test' > "$ui/src/lib/a.test.ts"
touch "$ui/node_modules/.bin/vite"; chmod +x "$ui/node_modules/.bin/vite"
cat > "$tmp/bin/npm" <<'NPM'
#!/bin/sh
echo x >> "$COUNT"
echo "(!) Some chunks are larger than 500 kB after minification."
echo "Run npm run preview to preview your production build locally." >&2
[ -z "$NPM_FAILS" ] || { echo "error: broken import"; exit 1; }
mkdir -p build && echo '<html>' > build/index.html
NPM
chmod +x "$tmp/bin/npm"
export COUNT="$tmp/count" NPM_FAILS=
builds() { wc -l < "$COUNT" 2>/dev/null | tr -d ' ' || echo 0; }
run() { PATH="$tmp/bin:$PATH" "$root/scripts/build-ui" "$ui" > "$tmp/out" 2>&1; }

run; check "first build succeeds" '[ $? -eq 0 ]'
check "first build runs the tool" '[ "$(builds)" = 1 ]'
check "no Vite advice or warning on a good build: $(cat "$tmp/out")" '! grep -q -e "npm run preview" -e "(!)" "$tmp/out"'
run; check "unchanged inputs: no build" '[ "$(builds)" = 1 ]'
echo 'x' > "$ui/src/lib/a.test.ts"
run; check "a changed test file is no UI input" '[ "$(builds)" = 1 ]'
echo 'export default 2;' > "$ui/src/lib/a.ts"
run; check "a changed source rebuilds" '[ "$(builds)" = 2 ]'
rm -rf "$ui/build"
run; check "a missing output rebuilds" '[ "$(builds)" = 3 ]'

echo 'export default 3;' > "$ui/src/lib/a.ts"
export NPM_FAILS=1
if run; then echo "FAIL: a failed build reports success" >&2; fail=1; fi
check "a failed build shows the tool's output" 'grep -q "error: broken import" "$tmp/out"'
export NPM_FAILS=
run; check "after a failure the next run builds again" '[ "$(builds)" = 5 ]'
exit $fail
