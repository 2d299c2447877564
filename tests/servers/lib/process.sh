# Helpers shared by the server scripts (sourced, never run on its own).

# True while the process runs; a zombie left for a parent that does not reap counts as ended.
alive() {
  local state
  state=$(sed -e 's/^.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "${state:0:1}" != Z ]
}

# Ends the process whose id is in the given file (TERM, then KILL after 5 s) and removes the file.
stop_pidfile() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if [ -n "$pid" ]; then
    kill -CONT "$pid" 2>/dev/null || true  # a test may have left it paused
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

# A port on 127.0.0.1 that nothing answers on and that no server of this test run was given
# before (two probes may otherwise pick one port that nobody has bound yet). It can still be taken
# before the server binds it, so each script starts again on other ports when its server fails.
free_port() {
  local port given="${TESSARY_TEST_RUN:-/tmp}/.ports-given"
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    grep -qx "$port" "$given" 2>/dev/null && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port" >>"$given"
      echo "$port"
      return 0
    fi
  done
  return 1
}
