#!/usr/bin/env bash
# The fleet benchmark (scripts/bench with BENCH_FLEET=1): 1, 2 and 3 release gateways, each pinned
# to its own cores, behind haproxy (round robin, /readyz checks), sharing one redis-server for a
# policy rate limit and one Kafka mock cluster for the audit stream, loaded by wrk through haproxy.
# Prints a scaling table (req/s, gateway CPU per request, Redis CPU beside it) and writes
# build/bench/fleet.json. See docs/fleet.md.
#
# Environment:
#   BENCH_DURATION        seconds per row (default 10)
#   BENCH_WARMUP          warm-up seconds before each row (default 2)
#   BENCH_FLEET_CORES     cores per replica (default 2)
#   BENCH_FLEET_CONNS     wrk connections (default 128)
#   BENCH_FLEET_LIMITERS  Redis-backed rate-limit rules each request passes (0, 1 or 2; default 1)
#   BENCH_SKIP_BUILD=1    use build/release/src/halyx as it is
#   BENCH_HALYX           run this gateway binary instead of building one
#   BENCH_KEEP_TMP=1      keep the temporary directory
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
load_dir=$root/bench/load
out_dir=$root/build/bench
duration=${BENCH_DURATION:-10}
warmup=${BENCH_WARMUP:-2}
per=${BENCH_FLEET_CORES:-2}
conns=${BENCH_FLEET_CONNS:-128}
limiters=${BENCH_FLEET_LIMITERS:-1}

log() { printf 'bench-fleet: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
[[ $duration =~ ^[0-9]+$ && $duration -gt 0 ]] || die "BENCH_DURATION must be a positive integer"
[[ $warmup =~ ^[0-9]+$ ]] || die "BENCH_WARMUP must be a non-negative integer"
[[ $per =~ ^[0-9]+$ && $per -gt 0 ]] || die "BENCH_FLEET_CORES must be a positive integer"
[[ $limiters =~ ^[012]$ ]] || die "BENCH_FLEET_LIMITERS must be 0, 1 or 2"

"$root/scripts/bootstrap"
for p in wrk haproxy redis-server nginx taskset python3; do
  command -v "$p" >/dev/null 2>&1 || [[ -x /usr/sbin/$p ]] ||
    die "$p is missing (scripts/bootstrap installs haproxy and redis-server, a run of scripts/bench without BENCH_FLEET wrk and nginx)"
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
haproxy_bin=$(command -v haproxy || echo /usr/sbin/haproxy)

halyx_bin=${BENCH_HALYX:-$root/build/release/src/halyx}
if [[ -z ${BENCH_HALYX:-} && ${BENCH_SKIP_BUILD:-} != 1 ]]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHALYX_SANITIZE=OFF -DHALYX_TESTS=OFF -DHALYX_BENCH=OFF >/dev/null
  ninja -C "$root/build/release" ${BENCH_BUILD_JOBS:+-j "$BENCH_BUILD_JOBS"} halyx
fi
[[ -x $halyx_bin ]] || die "$halyx_bin is missing"

# --- CPUs: replica i on its own cores, Redis on one, haproxy, upstream and wrk on the rest -------

mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
need=$((3 * per + 3))
((${#cpus[@]} >= need)) || die "3 replicas of $per cores need at least $need CPUs (have ${#cpus[@]})"
join_cpus() { local IFS=,; echo "$*"; }
replica_cpus=()
for i in 0 1 2; do replica_cpus+=("$(join_cpus "${cpus[@]:$((i * per)):per}")"); done
redis_cpu=${cpus[$((3 * per))]}
rest=("${cpus[@]:$((3 * per + 1))}")
half=$(((${#rest[@]} + 1) / 2))
side_cpus=$(join_cpus "${rest[@]:0:half}")
wrk_cpus=$(join_cpus "${rest[@]:half}")
log "CPUs: replicas ${replica_cpus[*]}, redis $redis_cpu, haproxy and upstream $side_cpus, wrk $wrk_cpus"
clk_tck=$(getconf CLK_TCK)

# --- processes, each in its own process group, stopped on any exit ------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/halyx-fleet.XXXXXX")
chmod 755 "$work"
pgroups=()
stop_group() {
  local pg=$1 i
  kill -TERM -- "-$pg" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 -- "-$pg" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pg" 2>/dev/null || true
}
cleanup() {
  local rc=$? i
  trap - EXIT INT TERM
  # Newest first: the gateways flush their audit lines to Kafka before Kafka goes.
  for ((i = ${#pgroups[@]} - 1; i >= 0; i--)); do stop_group "${pgroups[$i]}"; done
  if ((rc != 0)); then
    for f in "$work"/*.out "$work"/*-error.log; do
      [[ -s $f ]] || continue
      log "--- last lines of $(basename "$f")"
      tail -n 15 "$f" >&2
    done
  fi
  if [[ ${BENCH_KEEP_TMP:-} == 1 ]]; then log "kept $work"; else rm -rf "$work"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
budget=$((300 + 3 * (duration + warmup + 30)))

# start_group NAME CPUS COMMAND...: sets started_pid (the group leader, `timeout`).
start_group() {
  local name=$1 cpus=$2
  shift 2
  setsid timeout -k 5 "$budget" taskset -c "$cpus" "$@" >"$work/$name.out" 2>&1 &
  started_pid=$!
  pgroups+=("$started_pid")
}
child_of() {
  local i c
  for ((i = 0; i < 100; i++)); do
    c=$(ps -o pid= --ppid "$1" 2>/dev/null | tr -d ' ' | head -n 1 || true)
    if [[ -n $c ]]; then echo "$c"; return 0; fi
    sleep 0.05
  done
  return 1
}
wait_http() {
  local url=$1 name=$2 i
  for ((i = 0; i < 300; i++)); do
    if python3 -c 'import sys,urllib.request; urllib.request.urlopen(sys.argv[1], timeout=1)' \
      "$url" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  die "$name does not answer $url"
}
cpu_ticks() {
  local total=0 pid stat rest
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    rest=${stat##*) }
    read -r -a f <<<"$rest"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

tool=(python3 -B "$load_dir/loadtool.py")
"${tool[@]}" gen "$work"
chmod -R a+rX "$work/www"
read -r upstream_port lb_port redis_port g0 g1 g2 < <("${tool[@]}" ports 6)
gw_ports=("$g0" "$g1" "$g2")

# The upstream: the nginx of scripts/bench answering every POST with a fixed result.
sed -e "s|@UPSTREAM_WORKERS@|2|g" -e "s|@DIR@|$work|g" -e "s|@PORT@|$upstream_port|g" \
  -e "s|@NAME@|upstream|g" "$load_dir/nginx-upstream.conf.in" >"$work/upstream.conf"
mkdir -p "$work/upstream-tmp"
start_group upstream "$side_cpus" "$nginx_bin" -p "$work" -c "$work/upstream.conf" \
  -e "$work/upstream-error.log"

start_group redis "$redis_cpu" redis-server --bind 127.0.0.1 --port "$redis_port" --save "" \
  --appendonly no --dir "$work"
redis_pid=$(child_of "$started_pid") || die "redis-server did not start"

start_group kafka "$side_cpus" "${tool[@]}" kafka --ready "$work/kafka.ready"
for ((i = 0; i < 100; i++)); do [[ -s $work/kafka.ready ]] && break; sleep 0.1; done
kafka_bootstrap=$(cat "$work/kafka.ready" 2>/dev/null) || die "the Kafka mock cluster did not start"

rules=""
for ((l = 0; l < limiters; l++)); do
  # High enough never to refuse: the row measures the cost of asking Redis, not refusals.
  rules+="    - {id: shared-$l, action: rate_limit, when: {method: tools/call},"
  rules+=" tokens_per_second: 1000000, burst: 1000000}"$'\n'
done
gateway_config() {
  local i=$1
  sed -e "s|@DIR@|$work|g" -e "s|@PORT@|${gw_ports[$i]}|g" -e "s|@UPSTREAM_PORT@|$upstream_port|g" \
    -e "s|@NAME@|gw$i|g" "$load_dir/halyx.yaml.in" | sed '/^policy:/,/^$/d'
  cat <<EOF
  sinks:
    - type: kafka
      brokers: ["$kafka_bootstrap"]
      topic: audit
rate_limit_store:
  type: redis
  url: redis://127.0.0.1:$redis_port
shutdown:
  drain_signal_window: 1s
policy:
  default_action: allow
EOF
  if [[ -n $rules ]]; then printf '  rules:\n%s' "$rules"; fi
}

gw_pids=()
for i in 0 1 2; do
  gateway_config "$i" >"$work/gw$i.yaml"
  start_group "gw$i" "${replica_cpus[$i]}" "$halyx_bin" serve --config="$work/gw$i.yaml"
  gw_pids+=("$(child_of "$started_pid")") || die "gateway $i did not start"
  wait_http "http://127.0.0.1:${gw_ports[$i]}/readyz" "gateway $i"
done

lb_group=""
start_balancer() {
  local n=$1 i
  [[ -n $lb_group ]] && stop_group "$lb_group"
  {
    printf 'global\n  maxconn 4096\n  nbthread %s\n' "$(( ${#rest[@]} > 1 ? half : 1 ))"
    printf 'defaults\n  mode http\n  timeout connect 2s\n  timeout client 30s\n  timeout server 30s\n'
    printf '  retries 3\n  option redispatch\n  retry-on conn-failure empty-response\n'
    printf 'frontend fe\n  bind 127.0.0.1:%s\n  default_backend gateways\n' "$lb_port"
    printf 'backend gateways\n  balance roundrobin\n  option httpchk GET /readyz\n'
    printf '  http-check expect status 200\n  default-server inter 500ms fall 2 rise 1\n'
    for ((i = 0; i < n; i++)); do printf '  server gw%s 127.0.0.1:%s check\n' "$i" "${gw_ports[$i]}"; done
  } >"$work/haproxy.cfg"
  "$haproxy_bin" -c -f "$work/haproxy.cfg" >/dev/null || die "haproxy rejects its configuration"
  start_group haproxy "$side_cpus" "$haproxy_bin" -db -f "$work/haproxy.cfg"
  lb_group=$started_pid
  "${tool[@]}" probe "$lb_port" /mcp "$work/body-1k.json" 2>/dev/null ||
    { sleep 1; "${tool[@]}" probe "$lb_port" /mcp "$work/body-1k.json"; } || die "no answer through haproxy"
}

wrk_run() {
  local secs=$1 out=$2
  BENCH_BODY=$work/body-1k.json BENCH_PATH=/mcp BENCH_STREAM=0 \
    timeout -k 5 $((secs + 30)) taskset -c "$wrk_cpus" \
    wrk -t 2 -c "$conns" -d "${secs}s" --timeout 10s -s "$load_dir/post.lua" \
    "http://127.0.0.1:$lb_port" >"$out" 2>&1 || die "wrk failed: $(tail -n 3 "$out")"
}

rows=$work/rows.jsonl
: >"$rows"
for n in 1 2 3; do
  log "$n replica(s): $conns connections, $limiters Redis-backed limiter(s), ${duration}s"
  start_balancer "$n"
  ((warmup > 0)) && wrk_run "$warmup" "$work/warmup.out"
  g0_ticks=$(cpu_ticks "${gw_pids[@]:0:n}")
  r0_ticks=$(cpu_ticks "$redis_pid")
  wrk_run "$duration" "$work/wrk-$n.out"
  g1_ticks=$(cpu_ticks "${gw_pids[@]:0:n}")
  r1_ticks=$(cpu_ticks "$redis_pid")
  python3 - "$work/wrk-$n.out" "$n" $((g1_ticks - g0_ticks)) $((r1_ticks - r0_ticks)) "$clk_tck" \
    "$duration" >>"$rows" <<'EOF'
import json, sys
out, n, gticks, rticks, tck, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
s = next(json.loads(l[len("@@BENCH "):]) for l in open(out) if l.startswith("@@BENCH "))
dur = s["duration_us"] / 1e6
req = s["requests"]
errors = sum(s["errors"].values())
print(json.dumps({"replicas": n, "requests": req, "rps": req / dur, "p50_us": s["p50_us"],
                  "p99_us": s["p99_us"], "errors": errors,
                  "cpu_us_per_req": gticks / tck * 1e6 / max(req, 1),
                  "redis_cpu_pct": rticks / tck / secs * 100}))
EOF
done

mkdir -p "$out_dir"
python3 - "$rows" "$out_dir/fleet.json" "$limiters" "$per" "$conns" <<'EOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
json.dump({"limiters": int(sys.argv[3]), "cores_per_replica": int(sys.argv[4]),
           "connections": int(sys.argv[5]), "rows": rows}, open(sys.argv[2], "w"), indent=1)
base = rows[0]["rps"] or 1
print("| replicas | req/s | scaling | p50 | p99 | gateway CPU per request | Redis CPU | errors |")
print("|---:|---:|---:|---:|---:|---:|---:|---:|")
for r in rows:
    print(f"| {r['replicas']} | {r['rps']:,.0f} | {r['rps'] / base:.2f}x | {r['p50_us'] / 1000:.2f} ms "
          f"| {r['p99_us'] / 1000:.2f} ms | {r['cpu_us_per_req']:.0f} µs | {r['redis_cpu_pct']:.0f} % "
          f"| {r['errors']} |")
EOF
