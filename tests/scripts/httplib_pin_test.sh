#!/usr/bin/env bash
# The bridge's pin on cpp-httplib: its header compiles against the library this build uses, and
# refuses, naming what it relies on, a library of any other version.
# Usage: httplib_pin_test.sh SOURCE_DIR CXX [INCLUDE_DIR...]
set -uo pipefail
SRC="${1:?usage: httplib_pin_test.sh SOURCE_DIR CXX [INCLUDE_DIR...]}"
CXX="${2:?usage: httplib_pin_test.sh SOURCE_DIR CXX [INCLUDE_DIR...]}"
shift 2
includes=()
for d in "$@"; do includes+=("-I$d"); done
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
compile() {  # compile [EXTRA_FLAGS...]: the pin header alone, syntax only
  "$CXX" -std=c++20 -fsyntax-only -x c++ "$@" -I"$SRC/src" "${includes[@]}" "$SRC/src/bridge/httplib_pin.h" 2>&1
}

out="$(compile)" || { printf '%s\n' "$out"; echo "FAIL: the pin refuses the cpp-httplib this build uses"; exit 1; }
echo "ok: the pin accepts the cpp-httplib this build uses"

for version in 0.11.5 0.15.3 0.1.14 ""; do
  mkdir -p "$WORK/$version-lib"
  printf '#pragma once\n#define CPPHTTPLIB_VERSION "%s"\n' "$version" >"$WORK/$version-lib/httplib.h"
  if out="$(compile -I"$WORK/$version-lib")"; then
    echo "FAIL: the pin accepted cpp-httplib \"$version\""
    exit 1
  fi
  for want in "untested cpp-httplib version" "process_and_close_socket, process_request, svr_sock_"; do
    grep -qF "$want" <<<"$out" || { printf '%s\n' "$out"; echo "FAIL: \"$version\" refused without \"$want\""; exit 1; }
  done
  echo "ok: the pin refuses cpp-httplib \"$version\" and names what it relies on"
done
