#!/usr/bin/env bash
# scripts/run-sandbox as a user meets it: it picks the desktop program or the headless service,
# prints the console's address only once the console answers, and both a SIGTERM to the script
# alone (as `timeout` sends it) and a Ctrl+C to its whole process group stop every process it
# started. It also prints usage for --help, gives up at once with the variable to set when a
# port is taken, prints the bridge in every mode, and --pair needs no code typed in.
# Usage: run_sandbox_test.sh <source dir> <build dir>. Every port is chosen by the system.
set -euo pipefail
SRC=$1
BUILD=$2
WORK=$(mktemp -d)
HELD_PIDS=()  # port holders of the busy cases
cleanup() {
  for pid in "${HELD_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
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
  local started=$SECONDS
  set -m  # a job of its own group, which does not ignore SIGINT the way a plain & job would
  env ZERVA_SKIP_BOOTSTRAP=1 ZERVA_BUILD_DIR="$BUILD" ZERVA_SANDBOX_PROFILE="$profile" \
    ZERVA_BACKEND_PORT=0 ZERVA_STORE_PORT=0 ZERVA_EXCHANGE_PORT=0 ZERVA_BRIDGE_PORT=0 "$@" \
    "$SRC/scripts/run-sandbox" ${RUN_ARGS:-} > "$out" 2>&1 &
  local script=$!
  set +m
  if ! wait_for 60 grep -q '^Web console: ' "$out"; then
    echo "FAIL $name: no console line"
    cat "$out"
    FAILED=1
    return
  fi
  STARTUP_SECONDS=$((SECONDS - started))
  local console
  console=$(sed -n 's/^Web console: //p' "$out")
  check "$name: the console answers at the address printed ($console)" curl -sf -o /dev/null "$console"
  check "$name: a pairing code is printed" grep -Eq '^pairing code: [0-9]{6}$' "$out"
  local procs
  mapfile -t procs < <(children_of "$script")
  if [[ $runner == zerva-runner-service-nobridge ]]; then
    check "$name: says 'runner: zerva-runner-service'" grep -q "^runner: zerva-runner-service " "$out"
    check "$name: the sandbox and the runner run (${#procs[@]} processes)" test "${#procs[@]}" -ge 2
  elif [[ $runner != zerva-runner-service ]]; then
    check "$name: says 'runner: $runner'" grep -q "^runner: $runner " "$out"
    check "$name: names the bridge inside the desktop program" grep -q "^bridge: .*inside $runner" "$out"
    check "$name: no bridge of its own beside the desktop program" bash -c "! grep -q '^bridge: http.*log: ' '$out'"
    check "$name: the sandbox and the desktop program run (${#procs[@]} processes)" test "${#procs[@]}" -ge 2
  else
    check "$name: the sandbox, the runner and the bridge run (${#procs[@]} processes)" test "${#procs[@]}" -ge 3
    for expect in "runner: zerva-runner-service" "bridge: http://127.0.0.1:"; do
      check "$name: says '$expect'" grep -q "^$expect" "$out"
    done
    # The bridge beside the service checks keys against the simulator and accepts the console.
    local bridge origin answer
    bridge=$(sed -n 's/^bridge: \(http[^ ]*\).*/\1/p' "$out")
    origin=${console%/}
    answer=$(curl -s --max-time 10 -X POST "$bridge/command" -H "Origin: $origin" -H 'Content-Type: application/json' \
      -d '{"action":"SET_API_KEYS","api_key":"sandbox-key","api_secret":"sandbox-secret"}' || true)
    check "$name: the bridge verifies keys against the simulator ($answer)" grep -q '"ok":true' <<<"$answer"
    local told
    told=$(curl -s "${console%/}/dev/sandbox" | sed -n 's/.*"bridge_port":\([0-9]*\).*/\1/p')
    check "$name: the sandbox tells the console the bridge's port ($told)" test "$bridge" = "http://127.0.0.1:$told"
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

# --help is the usage text, not lines of the script.
help_case() {
  local out="$WORK/help.out" code=0
  "$SRC/scripts/run-sandbox" --help > "$out" 2>&1 || code=$?
  check "help: ends with status 0 ($code)" test "$code" -eq 0
  check "help: prints the usage" grep -q '^Usage: ./scripts/run-sandbox ' "$out"
  check "help: names every port variable" bash -c "for v in BACKEND STORE EXCHANGE BRIDGE; do grep -q ZERVA_\${v}_PORT '$out' || exit 1; done"
  check "help: no line of the script's code" bash -c "! grep -Eq '^(set |cd |ROOT=)' '$out'"
}

# A listener without SO_REUSEPORT, as another program holding the port would be. Run in this
# shell (not in a command substitution) so its PID is kept and it is ended with the test.
hold_port() {  # sets HELD_PORT
  perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 5)
    or die; $| = 1; print $s->sockport, "\n"; sleep 120' > "$WORK/held.$1" 2>&1 < /dev/null &
  HELD_PIDS+=($!)
  wait_for 5 test -s "$WORK/held.$1"
  HELD_PORT=$(cat "$WORK/held.$1")
}

# A taken port of the sandbox: the script ends at once and says which variable moves it.
busy_case() {
  local var=$1 port out="$WORK/busy-$1.out" code=0 started=$SECONDS
  hold_port "$var"
  port=$HELD_PORT
  env -u DISPLAY ZERVA_SKIP_BOOTSTRAP=1 ZERVA_BUILD_DIR="$BUILD" ZERVA_SANDBOX_PROFILE="$WORK/busy-$var" \
    ZERVA_BACKEND_PORT=0 ZERVA_STORE_PORT=0 ZERVA_EXCHANGE_PORT=0 ZERVA_BRIDGE_PORT=0 "$var=$port" \
    "$SRC/scripts/run-sandbox" > "$out" 2>&1 || code=$?
  check "busy $var: the script fails ($code)" test "$code" -eq 1
  check "busy $var: it gives up within 5 s ($((SECONDS - started)) s)" test $((SECONDS - started)) -le 5
  check "busy $var: it names the port and $var" grep -q "port $port is taken .*$var=PORT" "$out"
  check "busy $var: the console address is never printed" bash -c "! grep -q '^Web console: ' '$out'"
  if ((FAILED)); then cat "$out"; fi
}

help_case
for var in ZERVA_BACKEND_PORT ZERVA_STORE_PORT ZERVA_EXCHANGE_PORT; do busy_case "$var"; done
early_case
# Plain headless machine: the service stands in for the desktop program.
run_case term TERM script zerva-runner-service env -u DISPLAY -u WAYLAND_DISPLAY
# The service writes no pairing file: the script registers for it at once instead of waiting.
check "term: the headless start-up takes under 3 s ($STARTUP_SECONDS s)" test "$STARTUP_SECONDS" -lt 3
# Paired from the script, with the bridge's port taken: the console needs no code, and the
# script says which variable moves the bridge.
hold_port bridge
BRIDGE_HELD=$HELD_PORT
RUN_ARGS=--pair run_case pair TERM script zerva-runner-service-nobridge \
  env -u DISPLAY -u WAYLAND_DISPLAY ZERVA_BRIDGE_PORT="$BRIDGE_HELD"
check "pair: prints the paired device" grep -q '^paired device: ' "$WORK/pair.out"
check "pair: does not ask for the pairing code" bash -c "! grep -q 'enter the pairing code' '$WORK/pair.out'"
check "pair: says the runner is paired" grep -q 'the runner is already paired' "$WORK/pair.out"
check "pair: the console's address hands the pairing over" \
  grep -Eq "^  open http://127\.0\.0\.1:[0-9]+/#device=[^&]+&user=[^&]+&token_prefix=[0-9a-f]{6}$" "$WORK/pair.out"
check "pair: names ZERVA_BRIDGE_PORT for the taken bridge port" grep -q "port $BRIDGE_HELD is taken .*ZERVA_BRIDGE_PORT=PORT" "$WORK/pair.out"
# A display, but no desktop program built: the same fallback, said as such.
run_case int INT group zerva-runner-service env DISPLAY=:99 ZERVA_DESKTOP_BIN="$WORK/no-such-runner"
check "int: the fallback names the missing program" grep -q "zerva-runner-service (no-such-runner not built" "$WORK/int.out"
# A display and a desktop program: that one runs. The stand-in here is the service itself,
# which speaks to the sandbox the same way.
printf '#!/bin/sh\nexec "%s" "$@"\n' "$BUILD/src/runner/zerva-runner-service" > "$WORK/fake-desktop"
chmod +x "$WORK/fake-desktop"
run_case desktop TERM script fake-desktop env DISPLAY=:99 ZERVA_DESKTOP_BIN="$WORK/fake-desktop"
exit "$FAILED"
