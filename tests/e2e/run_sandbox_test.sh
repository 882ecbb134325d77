#!/usr/bin/env bash
# scripts/run-sandbox as a user meets it: it picks the desktop program or the headless service,
# prints the console's address only once the console answers, and both a SIGTERM to the script
# alone (as `timeout` sends it) and a Ctrl+C to its whole process group stop every process it
# started.
# Usage: run_sandbox_test.sh <source dir> <build dir>. Every port is chosen by the system.
set -euo pipefail
SRC=$1
BUILD=$2
WORK=$(mktemp -d)
cleanup() {
  # Only what still carries this run's profile: the PIDs of processes that ended long ago may
  # belong to other tests by now.
  for pid in $(profile_procs "$WORK/"); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
FAILED=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; FAILED=1; fi
}

wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(($1 * 10)) i
  shift
  for ((i = 0; i < limit; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

children_of() {  # every process below PID, depth first (read from /proc: no procps needed)
  local pid
  for pid in $(grep -l -s -P "^PPid:\t$1\$" /proc/[0-9]*/status | cut -d/ -f3); do
    echo "$pid"
    children_of "$pid"
  done
}

none_alive() {  # none of the PIDs runs (an unreaped zombie has ended)
  local pid
  for pid in "$@"; do
    if grep -q -s -P '^State:\t[^Z]' "/proc/$pid/status"; then
      return 1
    fi
  done
  return 0
}

# One run: start the script in its own process group, wait for the console line, stop it with
# SIGNAL sent to TARGET ("script" or "group"), and check what is left.
# RUNNER is the program the script should pick: "zerva-runner-service" (then with the bridge
# beside it) or the name of a desktop program (which hosts the bridge itself).
run_case() {
  local name=$1 signal=$2 target=$3 runner=$4
  shift 4
  local profile="$WORK/$name" out="$WORK/$name.out"
  mkdir -p "$profile"
  set -m  # a job of its own group, which does not ignore SIGINT the way a plain & job would
  env ZERVA_SKIP_BOOTSTRAP=1 ZERVA_BUILD_DIR="$BUILD" ZERVA_SANDBOX_PROFILE="$profile" \
    ZERVA_BACKEND_PORT=0 ZERVA_STORE_PORT=0 ZERVA_EXCHANGE_PORT=0 ZERVA_BRIDGE_PORT=0 "$@" \
    "$SRC/scripts/run-sandbox" > "$out" 2>&1 &
  local script=$!
  set +m
  if ! wait_for 60 grep -q '^Web console: ' "$out"; then
    echo "FAIL $name: no console line"
    cat "$out"
    FAILED=1
    return
  fi
  local console
  console=$(sed -n 's/^Web console: //p' "$out")
  check "$name: the console answers at the address printed ($console)" curl -sf -o /dev/null "$console"
  check "$name: a pairing code is printed" grep -Eq '^pairing code: [0-9]{6}$' "$out"
  local procs
  mapfile -t procs < <(children_of "$script")
  if [[ $runner != zerva-runner-service ]]; then
    check "$name: says 'runner: $runner'" grep -q "^runner: $runner " "$out"
    check "$name: no bridge of its own beside the desktop program" bash -c "! grep -q '^bridge: ' '$out'"
    check "$name: the sandbox and the desktop program run (${#procs[@]} processes)" test "${#procs[@]}" -ge 2
  else
    check "$name: the sandbox, the runner and the bridge run (${#procs[@]} processes)" test "${#procs[@]}" -ge 3
    for expect in "runner: zerva-runner-service" "bridge: http://127.0.0.1:"; do
      check "$name: says '$expect'" grep -q "^$expect" "$out"
    done
    # The bridge beside the service checks keys against the simulator and accepts the console.
    local bridge origin answer
    bridge=$(sed -n 's/^bridge: //p' "$out")
    origin=${console%/}
    answer=$(curl -s --max-time 10 -X POST "$bridge/command" -H "Origin: $origin" -H 'Content-Type: application/json' \
      -d '{"action":"SET_API_KEYS","api_key":"sandbox-key","api_secret":"sandbox-secret"}' || true)
    check "$name: the bridge verifies keys against the simulator ($answer)" grep -q '"ok":true' <<<"$answer"
  fi

  if [[ $target == group ]]; then kill "-$signal" -- "-$script"; else kill "-$signal" "$script"; fi
  local code=0
  wait "$script" || code=$?
  check "$name: the script ends with the signal's status ($code)" test "$code" -eq "$([[ $signal == INT ]] && echo 130 || echo 143)"
  check "$name: every process it started has ended" wait_for 5 none_alive "${procs[@]}"
  check "$name: each of them ended cleanly" bash -c "! grep -q ' ended with status ' '$out'"
  check "$name: no process of its profile is left" test -z "$(profile_procs "$profile")"
  check "$name: the console no longer answers" bash -c "! curl -sf -o /dev/null --max-time 2 '$console'"
  if ((FAILED)); then cat "$out"; fi
}

# Processes that carry this run's profile in their environment: the script's descendants.
profile_procs() {
  grep -l -s -F "ZERVA_SANDBOX_PROFILE=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
}
no_profile_procs() {  # re-reads /proc at every call, so wait_for can poll it
  test -z "$(profile_procs "$1")"
}

# A signal in the middle of the start-up must end the start-up too, not only what ran so far.
early_case() {
  local profile="$WORK/early" out="$WORK/early.out"
  mkdir -p "$profile"
  env -u DISPLAY ZERVA_SKIP_BOOTSTRAP=1 ZERVA_BUILD_DIR="$BUILD" ZERVA_SANDBOX_PROFILE="$profile" \
    ZERVA_BACKEND_PORT=0 ZERVA_STORE_PORT=0 ZERVA_EXCHANGE_PORT=0 ZERVA_BRIDGE_PORT=0 \
    "$SRC/scripts/run-sandbox" > "$out" 2>&1 &
  local script=$!
  wait_for 30 grep -qx ready "$profile/sandbox.out" 2>/dev/null || true
  kill -TERM "$script"
  local ended=0
  wait_for 10 bash -c "! kill -0 $script 2>/dev/null" && ended=1
  check "early: the script ends at a SIGTERM during start-up" test "$ended" -eq 1
  check "early: nothing it started is left" wait_for 5 no_profile_procs "$profile"
  check "early: the console address is never printed" bash -c "! grep -q '^Web console: ' '$out'"
}

early_case
# Plain headless machine: the service stands in for the desktop program.
run_case term TERM script zerva-runner-service env -u DISPLAY -u WAYLAND_DISPLAY
# A display, but no desktop program built: the same fallback, said as such.
run_case int INT group zerva-runner-service env DISPLAY=:99 ZERVA_DESKTOP_BIN="$WORK/no-such-runner"
check "int: the fallback names the missing program" grep -q "zerva-runner-service (no-such-runner not built" "$WORK/int.out"
# A display and a desktop program: that one runs. The stand-in here is the service itself,
# which speaks to the sandbox the same way.
printf '#!/bin/sh\nexec "%s" "$@"\n' "$BUILD/src/runner/zerva-runner-service" > "$WORK/fake-desktop"
chmod +x "$WORK/fake-desktop"
run_case desktop TERM script fake-desktop env DISPLAY=:99 ZERVA_DESKTOP_BIN="$WORK/fake-desktop"
exit "$FAILED"
