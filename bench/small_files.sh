#!/usr/bin/env bash
# bench/small_files.sh: the CPU a folder of many small files costs, sent helper -> helper
# and, for comparison, uploaded by `curl -T "{f1,...}"` to nginx over one connection:
#
#   helper  `tidewren send` of the folder from host A to a `tidewren receive --yes` in
#           host B; each file is durable (data and directory entry synced) before the
#           receiver answers it
#   nginx   one worker, TLS 1.3, WebDAV PUT into a directory (nothing synced), the same
#           files from host A, one connection
#
# Prints, per 1000 files, the CPU seconds (user + system) of the receiving helper, the
# sending helper, nginx's worker and curl, and the two ratios the targets name
# (receiving helper / nginx, sending helper / curl). The last line is machine-readable:
#   small_files files=N helper_recv=S helper_send=S nginx=S curl=S recv_ratio=R send_ratio=R
#
# Where the files go matters beyond the disk: on an ext4 without a journal, creating a
# file skips, one by one, the inodes freed in the last minutes (ext4's check for recently
# deleted inodes), so runs that follow one another, each removing its 15,000 files,
# get dearer for both servers, the helper first. Compare runs in /dev/shm
# (TW_BENCH_TMP=/dev/shm), or minutes apart.
#
# Everything that opens a socket runs inside two network namespaces made here (one veth
# pair, 10.79.0.1 and 10.79.0.2), removed on exit. Needs root and a release build. (A process
# to be stopped or measured later is started by `ip netns exec` itself, never in a
# subshell, so that its pid is the program's.)
# Settings (environment):
#   TW_SMALL_FILES       how many files (default 5000)
#   TW_SMALL_FILE_KIB    the size of each, KiB (default 16)
#   TW_SMALL_ONLY        "helper" or "nginx": run only that side
#   TW_SMALL_BUILD       the build tree whose programs run (default build/release), e.g.
#                        a copy of an earlier build to compare with
#   TW_BENCH_TMP         where the temporary directory goes (default /tmp)
#   TW_BENCH_TIMEOUT     the whole run gives up after this many seconds (default 900)
#   TW_BENCH_KEEP        1: keep the temporary directory (logs) after the run
#   TW_SMALL_PERF        a directory: `perf record -g` each helper while the folder is
#                        sent, into receiver.data and sender.data there
set -euo pipefail
export LC_ALL=C

cd "$(dirname "$0")/.."
root=$PWD
build=${TW_SMALL_BUILD:-$root/build/release}
cli=$build/src/cli/tidewren
helper=$build/src/helper/tidewren-helper
measure=(/usr/bin/python3 "$root/bench/measure.py")

count=${TW_SMALL_FILES:-5000}
file_kib=${TW_SMALL_FILE_KIB:-16}
only=${TW_SMALL_ONLY:-}
total_timeout=${TW_BENCH_TIMEOUT:-900}
nginx_port=8443

if [[ $(id -u) -ne 0 ]]; then
  echo "small_files: needs root (it makes network namespaces)" >&2
  exit 1
fi
for program in "$cli" "$helper"; do
  if [[ ! -x $program ]]; then
    echo "small_files: $program is missing; build first: cmake --build --preset release" >&2
    exit 1
  fi
done
for program in nginx curl openssl ip python3; do
  command -v "$program" >/dev/null || { echo "small_files: $program is missing (bench/run installs it)" >&2; exit 1; }
done

ns_a=tws-$$-a
ns_b=tws-$$-b
tmp=$(mktemp -d "${TW_BENCH_TMP:-/tmp}/tw-small.XXXXXX")
started=()

forget() {
  local kept=() pid
  for pid in "${started[@]}"; do
    [[ $pid == "$1" ]] || kept+=("$pid")
  done
  started=("${kept[@]}")
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  kill -TERM "$watchdog" 2>/dev/null || true
  local pid
  for pid in "${started[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  if [[ ${TW_BENCH_KEEP:-0} == 1 ]]; then
    echo "small_files: kept $tmp" >&2
  else
    rm -rf "$tmp"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'echo "small_files: stopped (TW_BENCH_TIMEOUT or a signal)" >&2; exit 124' TERM

# The whole run is bounded: the watchdog sends TERM to this script when time is up.
(
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  sleep "$total_timeout" &
  nap=$!
  wait "$nap" && kill -TERM $$
) 2>/dev/null &
watchdog=$!

in_a() { ip netns exec "$ns_a" "$@"; }
in_b() { ip netns exec "$ns_b" "$@"; }

make_hosts() {
  local ns
  for ns in "$ns_a" "$ns_b"; do
    ip netns add "$ns"
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
    ip -n "$ns" link set lo up
  done
  ip -n "$ns_a" link add tws0 type veth peer name tws0 netns "$ns_b"
  ip -n "$ns_a" addr add 10.79.0.1/24 dev tws0
  ip -n "$ns_b" addr add 10.79.0.2/24 dev tws0
  ip -n "$ns_a" link set tws0 up
  ip -n "$ns_b" link set tws0 up
}

stamp() {
  local line
  while IFS= read -r line; do
    printf '%s %s\n' "$EPOCHREALTIME" "$line"
  done
}

wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

ended() { [[ ! -e /proc/$1 || $(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) == Z ]]; }
listening() { ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q .; }
sample() { "${measure[@]}" now "$1" 2>/dev/null || echo "0 0"; }
per_1000() { awk -v c="$1" -v n="$count" 'BEGIN { printf "%.3f", c * 1000 / n }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "-" && b != "-" && b > 0) printf "%.2f", a / b; else print "-" }'; }

make_hosts
folder=$tmp/files
mkdir -p "$folder"
echo "small_files: making $count files of $file_kib KiB..." >&2
head -c $((count * file_kib * 1024)) /dev/urandom | (cd "$folder" && split -b $((file_kib * 1024)) -a 5 -d - f)
sync

echo "small files: $(date -u '+%Y-%m-%d %H:%M UTC'), $count files of $file_kib KiB, $(nproc) cores, kernel $(uname -r)"
echo "  load average before: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews the figures)"

helper_recv=- helper_send=- nginx_cpu=- curl_cpu=-

# --- helper -> helper

if [[ -z $only || $only == helper ]]; then
  dir=$tmp/in-helper
  log=$tmp/receiver.events
  : >"$log"
  ip netns exec "$ns_b" "$cli" --json --alias small-b --data-dir "$tmp/data-b" receive --yes --dir "$dir" \
    > >(stamp >"$log") 2>>"$tmp/receiver.stderr" </dev/null &
  receiver=$!
  started+=("$receiver")
  find_helper() { recv_helper=$(pgrep -P "$receiver" -x tidewren-helper || true); [[ -n $recv_helper ]]; }
  wait_for 30 find_helper || { echo "small_files: the receiver's helper did not start" >&2; exit 1; }
  wait_for 30 listening "$ns_b" 53318 || { echo "small_files: the receiver does not listen" >&2; exit 1; }
  # The sender's identity is made before anything is measured.
  in_a "$cli" --alias small-a --data-dir "$tmp/data-a" status >/dev/null
  sync
  read -r b0 _ < <(sample "$recv_helper")
  ip netns exec "$ns_a" "$cli" --json --alias small-a --data-dir "$tmp/data-a" send --wait 30 small-b "$folder" \
    >"$tmp/send.out" 2>"$tmp/send.err" </dev/null &
  sender=$!
  started+=("$sender")
  : >"$tmp/send.watch"
  "${measure[@]}" watch "$tmp/send.watch" "$sender" tidewren-helper &
  watcher=$!
  perfs=()
  if [[ -n ${TW_SMALL_PERF:-} ]]; then
    mkdir -p "$TW_SMALL_PERF"
    perf record -q -g -p "$recv_helper" -o "$TW_SMALL_PERF/receiver.data" 2>/dev/null &
    perfs+=($!)
    find_sender_helper() { send_helper=$(pgrep -P "$sender" -x tidewren-helper || true); [[ -n $send_helper ]]; }
    if wait_for 30 find_sender_helper; then
      perf record -q -g -p "$send_helper" -o "$TW_SMALL_PERF/sender.data" 2>/dev/null &
      perfs+=($!)
    fi
    started+=("${perfs[@]}")
  fi
  status=0
  wait_for $((total_timeout - 60)) ended "$sender" || kill -INT "$sender" 2>/dev/null || true
  wait "$sender" || status=$?
  forget "$sender"
  wait "$watcher" || true
  event_seen() { grep -q '"type":"receive_end"' "$log"; }
  wait_for 60 event_seen || true
  read -r b1 b_hwm _ < <(sample "$recv_helper")
  for pid in "${perfs[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    forget "$pid"
  done
  t0=$("${measure[@]}" event "$log" receive_request sessionId | cut -d' ' -f1 || true)
  t1=$("${measure[@]}" event "$log" receive_end sessionId | cut -d' ' -f1 || true)
  got=$("${measure[@]}" event "$log" receive_end received | cut -d' ' -f2 || true)
  if [[ $status -ne 0 || -z $t0 || -z $t1 || $got != "$count" ]]; then
    echo "small_files: the send failed (exit $status, received ${got:-none} of $count): $(tail -c 300 "$tmp/send.err")" >&2
    exit 1
  fi
  read -r a_cpu a_hwm _ < <("${measure[@]}" span "$tmp/send.watch" "$t0")
  seconds=$(minus "$t0" "$t1")
  helper_recv=$(per_1000 "$(minus "$b0" "$b1")")
  helper_send=$(per_1000 "$a_cpu")
  echo "  helper -> helper: $seconds s, $(awk -v n="$count" -v t="$seconds" 'BEGIN { printf "%.0f", n / t }') files/s;" \
    "receiver $helper_recv CPU-s per 1000 files (VmHWM $((b_hwm / 1024)) MiB), sender $helper_send (VmHWM $((a_hwm / 1024)) MiB)"
  kill -INT "$receiver" 2>/dev/null || true
  wait_for 10 ended "$receiver" || kill -KILL "$receiver" 2>/dev/null || true
  wait "$receiver" 2>/dev/null || true
  forget "$receiver"
  rm -rf "$dir"
fi

# --- curl -> nginx

if [[ -z $only || $only == nginx ]]; then
  conf=$tmp/nginx
  mkdir -p "$conf/www/upload" "$conf/body" "$conf/temp"
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench -days 2 \
    -keyout "$conf/key.pem" -out "$conf/cert.pem" 2>/dev/null
  cat >"$conf/nginx.conf" <<EOF
worker_processes 1;
daemon off;
user root;
pid $conf/nginx.pid;
error_log $conf/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $conf/body;
    proxy_temp_path $conf/temp;
    fastcgi_temp_path $conf/temp;
    uwsgi_temp_path $conf/temp;
    scgi_temp_path $conf/temp;
    keepalive_requests 1000000;
    server {
        listen 10.79.0.2:$nginx_port ssl;
        ssl_certificate $conf/cert.pem;
        ssl_certificate_key $conf/key.pem;
        ssl_protocols TLSv1.3;
        root $conf/www;
        location /upload/ {
            dav_methods PUT;
            client_max_body_size 0;
        }
    }
}
EOF
  ip netns exec "$ns_b" nginx -e "$conf/error.log" -p "$conf" -c "$conf/nginx.conf" </dev/null &
  nginx_master=$!
  started+=("$nginx_master")
  find_worker() { nginx_worker=$(pgrep -P "$nginx_master" || true); [[ -n $nginx_worker ]]; }
  wait_for 10 find_worker || { echo "small_files: nginx did not start" >&2; cat "$conf/error.log" >&2; exit 1; }
  wait_for 10 listening "$ns_b" "$nginx_port"
  names=$(cd "$folder" && ls | paste -sd,)
  sync
  read -r n0 _ < <(sample "$nginx_worker")
  in_a "${measure[@]}" run "$tmp/curl.run" -- curl -sS --noproxy '*' --max-time $((total_timeout - 60)) -k \
    -o /dev/null -T "$folder/{$names}" "https://10.79.0.2:$nginx_port/upload/" || true
  read -r n1 _ < <(sample "$nginx_worker")
  stored=$(find "$conf/www/upload" -type f | wc -l)
  if [[ $stored != "$count" ]]; then
    echo "small_files: nginx stored $stored of $count files" >&2
    exit 1
  fi
  seconds=$(awk -F= '/^start=/ { s = $2 } /^end=/ { e = $2 } END { printf "%.2f", e - s }' "$tmp/curl.run")
  nginx_cpu=$(per_1000 "$(minus "$n0" "$n1")")
  curl_cpu=$(per_1000 "$(sed -n 's/^cpu=//p' "$tmp/curl.run")")
  echo "  curl -T -> nginx: $seconds s, $(awk -v n="$count" -v t="$seconds" 'BEGIN { printf "%.0f", n / t }') files/s;" \
    "nginx $nginx_cpu CPU-s per 1000 files, curl $curl_cpu"
  kill -QUIT "$nginx_master" 2>/dev/null || true
  wait "$nginx_master" 2>/dev/null || true
  forget "$nginx_master"
fi

recv_ratio=$(ratio "$helper_recv" "$nginx_cpu")
send_ratio=$(ratio "$helper_send" "$curl_cpu")
echo "  CPU per file: receiving helper / nginx $recv_ratio (target at most 2), sending helper / curl $send_ratio"
echo "  load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "small_files files=$count helper_recv=$helper_recv helper_send=$helper_send nginx=$nginx_cpu curl=$curl_cpu" \
  "recv_ratio=$recv_ratio send_ratio=$send_ratio"
