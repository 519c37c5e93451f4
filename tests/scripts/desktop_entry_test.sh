#!/usr/bin/env bash
# scripts/install-desktop-entry: Exec quoted only where the Desktop Entry rules need it, the entry
# valid for desktop-file-validate, the icons installed, and a harkwell:// link reaching the program
# through xdg-open's generic mode.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
wait_args() { for _ in $(seq 50); do [ -s "$tmp/args" ] && break; sleep 0.1; done; }
check() { if ! eval "$2"; then echo "FAIL: $1" >&2; fail=1; fi; }

for dir in "plain/bin" "with space/bin" "odd\$dollar (1)/bin"; do
  prog="$tmp/$dir/harkwell"
  mkdir -p "$(dirname "$prog")/icons/hicolor/48x48/apps"
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s/args"\n' "$tmp" > "$prog"
  chmod +x "$prog"
  : > "$(dirname "$prog")/icons/hicolor/48x48/apps/com.olvenmark.harkwell.png"
  home="$tmp/home"
  rm -rf "$home"; mkdir -p "$home"
  out=$(env -i PATH="$PATH" HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
        "$root/scripts/install-desktop-entry" "$prog" 2>&1) || { echo "FAIL: install for $dir: $out" >&2; fail=1; continue; }
  entry="$home/data/applications/com.olvenmark.harkwell.desktop"
  exec_line=$(grep '^Exec=' "$entry")
  case $dir in
    plain/bin) check "plain path unquoted" '[ "$exec_line" = "Exec=$tmp/plain/bin/harkwell %u" ]' ;;
    "with space/bin") check "spaced path quoted" '[ "$exec_line" = "Exec=\"$tmp/with space/bin/harkwell\" %u" ]' ;;
    *) check "reserved characters escaped" '[ "$exec_line" = "Exec=\"$tmp/odd\\\\\$dollar (1)/bin/harkwell\" %u" ]' ;;
  esac
  v=$(desktop-file-validate "$entry" 2>&1) || true
  check "desktop-file-validate on $dir: $v" '[ -z "$v" ]'
  check "icon installed for $dir" '[ -f "$home/data/icons/hicolor/48x48/apps/com.olvenmark.harkwell.png" ]'
  check "Icon names the installed icon" 'grep -qx "Icon=com.olvenmark.harkwell" "$entry"'

  # A conforming launcher (GLib's, as GNOME and most desktops use) passes the link as the one
  # argument whatever the path holds.
  rm -f "$tmp/args"
  env -i PATH="$PATH" HOME="$home" gio launch "$entry" "harkwell://auth/callback?code=abc" >/dev/null 2>&1 || true
  wait_args
  got=$(cat "$tmp/args" 2>/dev/null || true)
  check "gio launch hands the link to the program ($dir), got '$got'" '[ "$got" = "harkwell://auth/callback?code=abc" ]'

  # What a browser does with the sign-in redirect under a plain window manager: xdg-open's generic
  # mode, which splits Exec on spaces and keeps quotes, so only an unquoted path works there.
  # DISPLAY only has to be set; BROWSER=false keeps real browsers out.
  if [ "$dir" = plain/bin ]; then
    rm -f "$tmp/args"
    env -i PATH="$PATH" HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
        XDG_DATA_DIRS="$home/data" DISPLAY=:9999 BROWSER=false xdg-open "harkwell://auth/callback?code=abc" >/dev/null 2>&1 || true
    wait_args
    got=$(cat "$tmp/args" 2>/dev/null || true)
    check "xdg-open hands the link to the program, got '$got'" '[ "$got" = "harkwell://auth/callback?code=abc" ]'
  fi
done
exit $fail
