#!/usr/bin/env bash
# tools/studio builds the program's target only (the tests are tools/test's to build), then
# starts the program with the arguments it was given. Runs the scripts with stand-ins for the
# package installer, CMake and the program, each noting what it was asked.
# Usage: studio-command-test.sh SOURCE-TREE
set -euo pipefail
tree="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/tools" "$work/bin" "$work/build/bin"
cp "$tree/tools/studio" "$tree/tools/build" "$work/tree/tools/"
for stand_in in install-deps install-desktop; do
  printf '#!/bin/sh\nexit 0\n' >"$work/tree/tools/$stand_in"
done
printf '#!/bin/sh\necho /nonexistent/whisper\n' >"$work/tree/tools/install-whisper"
printf '#!/bin/sh\necho "$*" >>"%s/cmake.calls"\n' "$work" >"$work/bin/cmake"
printf '#!/bin/sh\necho "$*" >"%s/program.args"\n' "$work" >"$work/build/bin/qev-recorder"
touch "$work/build/build.ninja"
chmod +x "$work/tree/tools/"* "$work/bin/cmake" "$work/build/bin/qev-recorder"

PATH="$work/bin:$PATH" QEV_BUILD_DIR="$work/build" QEV_JOBS=3 bash "$work/tree/tools/studio" --name Анна \
  || fail "tools/studio failed"
build_call="$(grep -- '--build' "$work/cmake.calls")" || fail "no build: $(cat "$work/cmake.calls")"
[ "$build_call" = "--build $work/build --parallel 3 --target qev-recorder" ] || fail "built with: $build_call"
[ "$(cat "$work/program.args")" = "--name Анна" ] || fail "the program got: $(cat "$work/program.args")"

# tools/build on its own still builds everything.
rm -f "$work/cmake.calls"
PATH="$work/bin:$PATH" QEV_BUILD_DIR="$work/build" QEV_JOBS=3 bash "$work/tree/tools/build" || fail "tools/build failed"
build_call="$(grep -- '--build' "$work/cmake.calls")"
[ "$build_call" = "--build $work/build --parallel 3" ] || fail "tools/build built with: $build_call"
echo "studio command OK"
