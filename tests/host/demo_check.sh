#!/usr/bin/env bash
# Runs the demo as a user would without a terminal (plain lines), then checks
# what it must leave: exit code 0, a recording and its plot, and no machine,
# block or process of its own.
set -uo pipefail
demo="$1"; bin="$2"; out="$3"
rm -rf "$out"
log="$("$demo" --no-build --bin "$bin" --seconds 2 --out "$out" </dev/null 2>&1)"
code=$?
fail() { echo "FAIL: $*"; echo "--- demo output ---"; echo "$log"; exit 1; }
[[ $code -eq 0 ]] || fail "demo exited with $code"
grep -q "bissacq exited with code 0: stopped on request" <<<"$log" || fail "no clean stop reported"
machine="$(sed -n "s/^demo: starting the simulated machine '\(.*\)'$/\1/p" <<<"$log")"
[[ -n "$machine" ]] || fail "machine name not shown"
rows=$(($(wc -l <"$out/recording.csv") - 1))
# How many of the 2000 ticks the recorder sees depends on how often a loaded
# machine runs it and the process (without real-time rights a starved one
# ticks a few times a second); the recording's exactness is the host tests'
# business. Here: rows of the run were recorded.
[[ $rows -ge 1 ]] || fail "the recording has no rows"
[[ "$(head -c 8 "$out/recording.png" | od -An -tx1 | tr -d ' \n')" == "89504e470d0a1a0a" ]] || fail "plot is not a PNG"
"$bin/rtsim" status --name "$machine" >/dev/null 2>&1 && fail "machine $machine is still running"
ls /dev/shm | grep -q -- "$machine" && fail "a segment or block of $machine is left in /dev/shm"
for cmdline in /proc/[0-9]*/cmdline; do
  if tr '\0' ' ' <"$cmdline" 2>/dev/null | grep -q -- "$machine"; then fail "a process of $machine is still running: $cmdline"; fi
done

# With --web: the live page's address is printed and the page is served
# there during the run.
weblog="$out/demo-web.log"
"$demo" --no-build --bin "$bin" --seconds 3 --out "$out" --web </dev/null >"$weblog" 2>&1 &
pid=$!
url=""
for _ in $(seq 100); do
  url="$(sed -n 's/^demo: live page at \(http:\/\/127\.0\.0\.1:[0-9]*\/\)$/\1/p' "$weblog")"
  [[ -n "$url" ]] && grep -q "bisshost: live page at $url" "$weblog" && break
  sleep 0.1
done
served=$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=10).status)' "$url" 2>&1)
wait $pid
code=$?
log="$(cat "$weblog")"
[[ $code -eq 0 ]] || fail "demo --web exited with $code"
[[ -n "$url" ]] || fail "demo --web printed no page address"
[[ "$served" == "200" ]] || fail "the page at $url was not served: $served"
echo "demo ok: $rows rows, machine $machine gone; --web served $url"
