#!/usr/bin/env bash
# The desktop entry as shipped and as installed for a user: it validates, names the qev://
# scheme, starts the installed program by its quoted path and comes with its icon.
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

# Characters the entry cannot carry safely are refused, not written.
bad="$work/a&b"
mkdir -p "$bad"
cp "$program" "$bad/qev-recorder"
rm -f "$entry"
if bash "$tree/tools/install-desktop" "$bad/qev-recorder" 2>/dev/null; then fail "accepted $bad"; fi
[ ! -e "$entry" ] || fail "wrote an entry for $bad"
echo "desktop entry OK"
