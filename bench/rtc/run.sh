#!/bin/bash
# The link benchmark: the publisher and its server in a network namespace of their own whose
# loopback is a bottleneck (tbf with a 300 ms queue), its rate changed on the schedule of RFC 8867
# section 5.1 (1 Mbit/s for 40 s, 2.5 for 20 s, 0.6 for 20 s, 1 for 20 s). One run per path, one
# after the other so that they do not share the cores: WebRTC to the test media server, then RTMP
# to nginx-rtmp (whose recordings, read as they grow, give each picture's arrival). Needs root
# (ip netns, tc). Every address used is a namespace's own loopback.
#
#   bench/rtc/run.sh BUILD_DIR [SCALE] [PATHS]
# SCALE shortens every phase (0.25: a 25 s run per path) for a quick look; the table is for
# SCALE 1. PATHS is "webrtc rtmp" (the default), or either one.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [SCALE] [PATHS]}
scale=${2:-1}
paths=${3:-webrtc rtmp}
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/link-bench.XXXXXX)
ns=vostrel-link-$$
phases=(1mbit:40 2500kbit:20 600kbit:20 1mbit:20)
servers=()

cleanup() {
  for p in "${servers[@]}"; do { kill "$p" && wait "$p"; } 2>/dev/null || true; done
  servers=()
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT

total=0
for p in "${phases[@]}"; do total=$(python3 -c "print($total + ${p#*:} * $scale)"); done

# A fresh namespace whose loopback is the bottleneck at the first phase's rate.
link() {
  ip netns add "$ns"
  # An Ethernet-sized MTU: tbf never passes a packet larger than its burst, and loopback's own
  # 64 KiB segments would be.
  ip netns exec "$ns" ip link set lo mtu 1500 up
  # 300 ms of queue at each rate: tbf's latency bounds it.
  ip netns exec "$ns" tc qdisc add dev lo root tbf rate 1mbit burst 16kb latency 300ms
}

# Plays the schedule into $1/schedule while the publisher runs; waits for both.
play() {
  local dir=$1 url=$2
  : >"$dir/schedule"
  (
    for p in "${phases[@]}"; do
      rate=${p%%:*}
      ip netns exec "$ns" tc qdisc change dev lo root tbf rate "$rate" burst 16kb latency 300ms
      echo "$(date +%s.%N) $rate" >>"$dir/schedule"
      sleep "$(python3 -c "print(${p#*:} * $scale)")"
    done
  ) &
  local shaper=$!
  SSL_CERT_FILE=$work/ca.pem ip netns exec "$ns" "$build/bench/rtc/link_bench" \
    "$url" "${total%.*}" "$dir/sent" 300 3000 >"$dir/bench.log" 2>&1
  wait "$shaper"
}

webrtc() {
  local dir=$work/webrtc
  mkdir -p "$dir/rec"
  # A throw-away CA and a certificate for localhost, for the HTTPS signalling.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench-ca \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\n' >"$work/ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
    -extfile "$work/ext" -out "$work/server.pem" 2>/dev/null
  ip netns exec "$ns" /usr/bin/python3 "$src/tools/mediaserver/mediaserver.py" --cert "$work/server.pem" \
    --key "$work/server.key" --dir "$dir/rec" --ready-file "$dir/ready.json" --ffmpeg /bin/false \
    >"$dir/server.log" 2>&1 &
  servers+=($!)
  for _ in $(seq 100); do [[ -s $dir/ready.json ]] && break; sleep 0.1; done
  local port
  port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["https_port"])' "$dir/ready.json")
  play "$dir" "https://localhost:$port/rtc/room/1/stream/bench"
}

rtmp() {
  local dir=$work/rtmp
  mkdir -p "$dir/rec"
  cat >"$dir/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
error_log $dir/error.log info;
pid $dir/nginx.pid;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:1935;
  application live { live on; record all; record_path $dir/rec; record_unique on; } } }
CONF
  ip netns exec "$ns" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  servers+=($!)
  /usr/bin/python3 "$src/bench/rtc/flv_arrivals.py" "$dir/rec" "$dir/arrivals" &
  servers+=($!)
  for _ in $(seq 100); do ip netns exec "$ns" bash -c '</dev/tcp/127.0.0.1/1935' 2>/dev/null && break; sleep 0.1; done
  play "$dir" "rtmp://127.0.0.1:1935/live"
}

for path in $paths; do
  link
  "$path"
  cleanup
done
python3 "$src/bench/rtc/report.py" "$work"
echo "(files in $work)"
