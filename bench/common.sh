# Shell helpers the bench scripts share; sourced, not run. Expects `die` to be defined.

# A temporary directory in $work for the run, and $started for the pids of what the run starts:
# all of them are stopped by their own pid, and the directory removed, when the script exits.
make_work_dir() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  started=()
  trap cleanup EXIT
}
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# A port nobody listens on now.
free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 40000))
    if ! ss -Htln "sport = :$port" | grep -q .; then echo "$port"; return; fi
  done
  die "no free port found"
}

# Waits up to $2 seconds for command $1 (a string for eval) to succeed.
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# Matching lines in file $2, 0 while the file does not exist.
count() { if [ -e "$2" ]; then grep -c -- "$1" "$2" || true; else echo 0; fi; }
