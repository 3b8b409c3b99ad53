#!/usr/bin/env bash
# The desktop entry as shipped and as installed for a user: it validates, names the qev://
# scheme, starts the installed program by its path (quoted only when the path needs it, "%"
# written as "%%") and comes with its icon; on the test X server with its bare window manager,
# xdg-open hands a qev:// link to the installed program.
# Usage: desktop-entry-test.sh SOURCE-TREE PROGRAM
set -euo pipefail
tree="$1"
program="$2"
if ! command -v desktop-file-validate >/dev/null; then
  echo "desktop-file-validate missing (tools/install-deps installs it)"
  exit 77
fi
fail() { echo "FAIL: $*" >&2; exit 1; }

desktop-file-validate "$tree/tools/desktop/qev-recorder.desktop" || fail "shipped entry does not validate"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Everything the script writes stays in here, the MIME defaults included.
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME" "$XDG_CONFIG_HOME"

# A path that needs the Exec key's quoting: a blank and a dollar sign.
odd="$work/my \$studio"
mkdir -p "$odd"
cp "$program" "$odd/qev-recorder"
bash "$tree/tools/install-desktop" "$odd/qev-recorder" >/dev/null || fail "install failed"
entry="$XDG_DATA_HOME/applications/qev-recorder.desktop"
desktop-file-validate "$entry" || fail "installed entry does not validate"
grep -qx 'MimeType=x-scheme-handler/qev;' "$entry" || fail "no qev scheme"
expected="Exec=\"$work/my \\\\\$studio/qev-recorder\" %u"
grep -qxF "$expected" "$entry" || fail "Exec is $(grep '^Exec=' "$entry"), expected $expected"
[ -f "$XDG_DATA_HOME/icons/hicolor/scalable/apps/qev-recorder.svg" ] || fail "no icon"

# A path that needs no quoting is written as it is: launchers that take a quoted word
# literally (xdg-open on a desktop it does not know) still run it.
plain="$work/plain"
mkdir -p "$plain"
cp "$program" "$plain/qev-recorder"
bash "$tree/tools/install-desktop" "$plain/qev-recorder" >/dev/null || fail "install failed"
desktop-file-validate "$entry" || fail "installed entry does not validate"
grep -qxF "Exec=$plain/qev-recorder %u" "$entry" || fail "Exec is $(grep '^Exec=' "$entry") for $plain"

# "%" would start a field code: it is doubled, quoted or not.
for folder in "100%" "100% done"; do
  mkdir -p "$work/$folder"
  cp "$program" "$work/$folder/qev-recorder"
  bash "$tree/tools/install-desktop" "$work/$folder/qev-recorder" >/dev/null || fail "install failed for $folder"
  desktop-file-validate "$entry" || fail "installed entry for $folder does not validate"
  doubled="$work/${folder//%/%%}/qev-recorder"
  case "$folder" in
    *' '*) expected="Exec=\"$doubled\" %u" ;;
    *) expected="Exec=$doubled %u" ;;
  esac
  grep -qxF "$expected" "$entry" || fail "Exec is $(grep '^Exec=' "$entry"), expected $expected"
done

# A link opened with xdg-open on a desktop it does not recognise (the test X server's bare
# window manager) reaches the installed program. A stand-in program notes what it was given.
if [ -n "${DISPLAY:-}" ] && command -v xdg-open >/dev/null && command -v xdg-mime >/dev/null; then
  stand_in="$work/bin/qev-recorder"
  mkdir -p "$work/bin"
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s/opened.tmp" && mv "%s/opened.tmp" "%s/opened"\n' \
    "$work" "$work" "$work" >"$stand_in"
  chmod +x "$stand_in"
  bash "$tree/tools/install-desktop" "$stand_in" >/dev/null || fail "install failed for the stand-in"
  env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u GNOME_DESKTOP_SESSION_ID -u KDE_FULL_SESSION \
    -u XDG_SESSION_DESKTOP -u BROWSER \
    xdg-open "qev://127.0.0.1:9100/r/ABCDEFGH" >"$work/xdg-open.log" 2>&1 \
    || fail "xdg-open failed: $(cat "$work/xdg-open.log")"
  # xdg-open may return before the program it started has run.
  for _ in $(seq 1 600); do [ -e "$work/opened" ] && break; sleep 0.1; done
  [ -e "$work/opened" ] || fail "xdg-open did not start the program: $(cat "$work/xdg-open.log")"
  [ "$(cat "$work/opened")" = "qev://127.0.0.1:9100/r/ABCDEFGH" ] || fail "the program got $(cat "$work/opened")"
elif [ -n "${QEV_TEST_SERVICES:-}" ]; then
  fail "no DISPLAY, xdg-open or xdg-mime for the link test"
else
  echo "(xdg-open link test skipped: no test X server)"
fi

# Characters the entry cannot carry safely are refused, not written.
bad="$work/a&b"
mkdir -p "$bad"
cp "$program" "$bad/qev-recorder"
rm -f "$entry"
if bash "$tree/tools/install-desktop" "$bad/qev-recorder" 2>/dev/null; then fail "accepted $bad"; fi
[ ! -e "$entry" ] || fail "wrote an entry for $bad"
echo "desktop entry OK"
