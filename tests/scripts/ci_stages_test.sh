#!/usr/bin/env bash
# scripts/test and scripts/bootstrap with stand-ins for cmake, ctest, dpkg-query and the Windows
# and tidy scripts: the job count each stage gets, the tests the sanitizer stage leaves out, and
# that a failing stage fails the run.
# Usage: ci_stages_test.sh SOURCE_DIR
set -uo pipefail
SRC="${1:?usage: ci_stages_test.sh SOURCE_DIR}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fails=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; fails=$((fails + 1)); fi
}

mkdir -p "$WORK/root/scripts" "$WORK/bin"
cp "$SRC/scripts/test" "$SRC/scripts/bootstrap" "$SRC/scripts/ctest-programs" "$WORK/root/scripts/"
for s in build-windows tidy build-tsan-deps fuzz; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\nexit "${FAKE_%s_RC:-0}"\n' "$s" "${s//-/_}" >"$WORK/root/scripts/$s"
done
printf '#!/bin/sh\necho "cmake $*" >>"$CALLS"\n' >"$WORK/bin/cmake"
# The sanitizer tree's run fails when FAKE_ASAN_RC says so. Asked for its list, it names an
# unbuilt test program and a script test running a host of the tree.
cat >"$WORK/ctest.json" <<'JSON'
{"tests": [{"name": "test_runner_NOT_BUILT"},
           {"name": "peer_bybit_sdk", "command": ["/usr/bin/node", "check.mjs", "TREE/tests/peer/sim_peer_host"]}]}
JSON
printf '#!/bin/sh\necho "ctest $*" >>"$CALLS"\ncase "$*" in *--show-only*) sed "s|TREE|$2|" "%s" ;; *asan-ubsan*) exit "${FAKE_ASAN_RC:-0}" ;; esac\n' \
  "$WORK/ctest.json" >"$WORK/bin/ctest"
printf '#!/bin/sh\nprintf "test_runner: phony\\nsim_peer_host: phony\\ntest_fault_matrix: phony\\n"\n' >"$WORK/bin/ninja"
printf '#!/bin/sh\necho "Status: install ok installed"\n' >"$WORK/bin/dpkg-query"
printf '#!/bin/sh\necho 1\n' >"$WORK/bin/nproc"
chmod +x "$WORK/root/scripts/"* "$WORK/bin/"*
export PATH="$WORK/bin:$PATH" ZERVA_SKIP_BROWSER=1

run() {  # run NAME [VAR=value...]: scripts/test in the stand-in tree; calls in $WORK/NAME.calls
  local name=$1
  shift
  : >"$WORK/$name.calls"
  # The stages' switches of the run this test is part of must not leak in (scripts/test exports
  # ZERVA_JOBS).
  env -u ZERVA_JOBS -u ZERVA_PRESET -u ZERVA_TIDY -u ZERVA_SANITIZE -u ZERVA_WINDOWS -u ZERVA_TSAN \
    -u ZERVA_FUZZ -u ZERVA_FUZZ_SECONDS -u TSAN_OPTIONS \
    CALLS="$WORK/$name.calls" "$@" bash "$WORK/root/scripts/test" >"$WORK/$name.out" 2>&1
}

run jobs ZERVA_JOBS=7
check "a clean run passes" test $? -eq 0
check "the three builds take ZERVA_JOBS" test "$(grep -Ec -- '^cmake --build --preset .* -j 7( |$)' "$WORK/jobs.calls")" -eq 3
tsan="$(grep '^ctest --test-dir build/tsan' "$WORK/jobs.calls")"
check "the thread sanitizer stage runs once" test "$(grep -c . <<<"$tsan")" -eq 1
check "its dependencies are built first" grep -q '^build-tsan-deps' "$WORK/jobs.calls"
check "it leaves the fault matrix and the fuzz replays out" grep -qF -- '-LE ^(windows|browser|faults|fuzz)$' <<<"$tsan"
tsan_build="$(grep '^cmake --build --preset tsan' "$WORK/jobs.calls")"
check "it builds only the programs its tests run" \
  test "$tsan_build" == "cmake --build --preset tsan -j 7 --target sim_peer_host test_runner"
listed="$(grep -- '--show-only' "$WORK/jobs.calls")"
check "the programs are those of the tests it runs" grep -qF -- "$(sed -E 's/.* (-E [^ ]+ -LE [^ ]+).*/\1/' <<<"$tsan")" <<<"$listed"
tsan_left_out="$(sed -E 's/.* -E ([^ ]+) .*/\1/' <<<"$tsan")"
check "the fault matrix's placeholder is left out while it is unbuilt" grep -Eq "$tsan_left_out" <<<test_fault_matrix_NOT_BUILT
check "another program's placeholder is not" bash -c '! grep -Eq "$0" <<<test_runner_NOT_BUILT' "$tsan_left_out"
check "the fuzzing stage runs" grep -q '^fuzz' "$WORK/jobs.calls"
run skips ZERVA_TSAN=0 ZERVA_FUZZ=0
check "ZERVA_TSAN=0 skips the thread sanitizer" bash -c '! grep -q "build/tsan\|build-tsan-deps" "$0"' "$WORK/skips.calls"
check "ZERVA_FUZZ=0 skips the fuzzing" bash -c '! grep -q "^fuzz" "$0"' "$WORK/skips.calls"
check "every ctest run takes ZERVA_JOBS" test "$(grep '^ctest' "$WORK/jobs.calls" | grep -v -- --show-only | grep -vc -- ' -j 7 ')" -eq 0
check "tidy takes ZERVA_JOBS" grep -q -- '^tidy .*-j 7' "$WORK/jobs.calls"
check "each stage says how long it took" test "$(grep -c '^test: stage .* took [0-9]* s$' "$WORK/jobs.out")" -ge 6

run nproc
check "without ZERVA_JOBS every core" grep -q -- '^cmake --build --preset default -j 1$' "$WORK/nproc.calls"

# The sanitizer stage: the regex after -E, applied to test names as CTest would.
asan="$(grep '^ctest --test-dir build/asan-ubsan' "$WORK/jobs.calls")"
check "the sanitizer stage runs once" test "$(grep -c . <<<"$asan")" -eq 1
left_out="$(sed -E 's/.* -E ([^ ]+) .*/\1/' <<<"$asan")"
for t in platform_win32_compiles windows_programs_under_wine windows_package_contents \
  windows_ui_smoke_under_wine packages_install_and_run browser_bridge_cors browser_console \
  console_model ui_screenshot_xvfb; do
  check "left out under the sanitizers: $t" grep -Eq "$left_out" <<<"$t"
done
for t in e2e_run_sandbox peer_bybit_sdk sources_all_built E2eSession.TradesBotAndSpotBuyEndToEnd \
  BridgeConnections.StalledRequestsEndAtTheirDeadlines TrayUiTest.CopyCodeWithoutACodeLeavesTheClipboardAlone; do
  check "run under the sanitizers: $t" bash -c '! grep -Eq "$0" <<<"$1"' "$left_out" "$t"
done
check "the left-out tests are named in the output" grep -q '^test: left out under the sanitizers' "$WORK/jobs.out"

run asan_fails FAKE_ASAN_RC=8
check "a failing sanitizer run fails the whole run" test $? -ne 0
run tidy_fails FAKE_tidy_RC=1
check "a tidy finding fails the whole run" test $? -ne 0
check "nothing runs after a failed stage" bash -c '! grep -q asan-ubsan "$0"' "$WORK/tidy_fails.calls"

if ((fails)); then
  echo "ci_stages_test: $fails checks failed"
  exit 1
fi
echo "ci_stages_test: all checks passed"
