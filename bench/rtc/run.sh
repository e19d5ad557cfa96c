#!/bin/bash
# The link benchmark: the publisher and the media server in a network namespace of their own
# whose loopback is a bottleneck (tbf with a 300 ms queue), its rate changed on the schedule of
# RFC 8867 section 5.1 (1 Mbit/s for 40 s, 2.5 for 20 s, 0.6 for 20 s, 1 for 20 s). Needs root
# (ip netns, tc). Every address used is the namespace's own loopback.
#
#   bench/rtc/run.sh BUILD_DIR [SCALE]
# SCALE shortens every phase (0.25: a 25 s run) for a quick look; the table is for SCALE 1.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [SCALE]}
scale=${2:-1}
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/link-bench.XXXXXX)
ns=vostrel-link-$$
phases=(1mbit:40 2500kbit:20 600kbit:20 1mbit:20)

cleanup() {
  [[ -n ${server:-} ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT

ip netns add "$ns"
# An Ethernet-sized MTU: tbf never passes a packet larger than its burst, and loopback's own
# 64 KiB segments would be.
ip netns exec "$ns" ip link set lo mtu 1500 up
# 300 ms of queue at each rate: tbf's latency bounds it.
ip netns exec "$ns" tc qdisc add dev lo root tbf rate 1mbit burst 16kb latency 300ms

# A throw-away CA and a certificate for localhost, for the HTTPS signalling.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' >"$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile "$work/ext" -out "$work/server.pem" 2>/dev/null
mkdir -p "$work/rec"
ip netns exec "$ns" /usr/bin/python3 "$src/tools/mediaserver/mediaserver.py" --cert "$work/server.pem" \
  --key "$work/server.key" --dir "$work/rec" --ready-file "$work/ready.json" --ffmpeg /bin/false \
  >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do [[ -s $work/ready.json ]] && break; sleep 0.1; done
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["https_port"])' "$work/ready.json")

total=0
for p in "${phases[@]}"; do total=$(python3 -c "print($total + ${p#*:} * $scale)"); done
schedule="$work/schedule"
: >"$schedule"
(
  for p in "${phases[@]}"; do
    rate=${p%%:*}
    ip netns exec "$ns" tc qdisc change dev lo root tbf rate "$rate" burst 16kb latency 300ms
    echo "$(date +%s.%N) $rate" >>"$schedule"
    sleep "$(python3 -c "print(${p#*:} * $scale)")"
  done
) &
shaper=$!
SSL_CERT_FILE=$work/ca.pem ip netns exec "$ns" "$build/bench/rtc/link_bench" \
  "https://localhost:$port/rtc/room/1/stream/bench" "${total%.*}" "$work/sent" 300 3000 \
  >"$work/bench.log" 2>&1
wait "$shaper"
python3 "$src/bench/rtc/report.py" "$work"
echo "(files in $work)"
