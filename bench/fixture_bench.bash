# Sourced by the benchmarks that drive a fixture stack from Python:
#   source "$(dirname "$0")/fixture_bench.bash" "$@"
# sets `root` and `build` (the first argument, default build/release), lets the process hold as
# many sockets as it may (each stalled client holds one of the driver's and one of the gateway's),
# and defines run_fixture_bench.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# run_fixture_bench DRIVER.py [ARGS...]: runs the driver inside a fresh fixture stack (settings from
# the environment) and prints its BENCH lines. A run that fails or prints none also shows its whole
# output, for the reason, and returns 1.
run_fixture_bench() {
  local out status=0
  out=$(mktemp "${TMPDIR:-/tmp}/quorv-bench.XXXXXX")
  "$root/testing/clients/run_on_fixtures.sh" "$build" /usr/bin/python3 "$@" >"$out" 2>&1 || status=$?
  grep '^BENCH ' "$out" || status=1
  if [ "$status" -ne 0 ]; then
    cat "$out" >&2
    status=1
  fi
  rm -f "$out"
  return "$status"
}
