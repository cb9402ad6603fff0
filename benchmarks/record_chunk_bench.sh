#!/usr/bin/env bash
# RecordChunk through the vdk program with its default sizing (no handler,
# heavy-task or database pool variables): for N = 16, 64 and 256 cameras
# with two streams each (channels 0 and 2) at one one-second chunk per second
# per stream, the calls answered OK and refused, the chunks recorded (counted
# by the feeder from the container files the database names, not from the
# answers), the recorder's CPU in cores over the feeding time, client latency
# p50/p99 and chunk receipt -> recorded p99 (from the recorder's segment
# lines); the 256-camera round again with the pool forced to 2 connections,
# and once more with the default pool (the throughput coming back); then the
# highest rate the recorder sustains with every chunk recorded (1 MB chunks
# from 16 cameras x 2 streams, raised until the first refusal or loss)
# beside a plain sequential write of the same bytes on the same volume in
# the same run.
#
# Usage: benchmarks/record_chunk_bench.sh <build dir> [volume dir] [seconds]
# (volume dir: where a fresh directory for the recordings is made, default
# /tmp, which should be on ext4 for the figures to mean what they say;
# seconds: feeding time of the 256-camera rounds, default 60; the smaller
# rounds feed 20 s). The database is a throwaway cluster of scripts/testpg;
# the chunk area a /dev/shm subfolder. Everything is removed at the end.
# RCBENCH_CEILING_ONLY=1 runs the highest-rate round alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
. "$source_dir/benchmarks/throwawaycluster.sh"  # bench_cameras
build=$(cd "${1:?usage: record_chunk_bench.sh <build dir> [volume dir] [seconds]}" && pwd)
seconds=${3:-60}
vdk=$build/vdk/vdk
feeder=$build/vdk/vdk_chunkfeeder
[[ -x "$vdk" && -x "$feeder" ]] || { echo "missing $vdk or $feeder (build with the tests)" >&2; exit 2; }

state=$(mktemp -d /tmp/rcbench-pg.XXXXXX)
volume=$(mktemp -d "${2:-/tmp}/rcbench.XXXXXX")
chunks=$(mktemp -d /dev/shm/rcbench.XXXXXX)
run=$(mktemp -d /tmp/rcbench-run.XXXXXX)
vdk_pid=""
stop_vdk() {
  if [[ -n "$vdk_pid" ]]; then
    kill -TERM "$vdk_pid" 2>/dev/null || true
    wait "$vdk_pid" 2>/dev/null || true
    vdk_pid=""
  fi
}
cleanup() {
  stop_vdk
  "$source_dir/scripts/testpg" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$state" "$volume" "$chunks" "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$source_dir/scripts/testpg" start "$state" "$source_dir/db/schema.sql" >/dev/null
conn=$(cat "$state/conninfo")
clk=$(getconf CLK_TCK)
echo "volume: $(df -T "$volume" | awk 'NR==2 {print $2, $7}'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo '{"log_level": "3"}' >"$run/vdk.json"

# start_vdk <label> <cameras> [VAR=value ...]: a fresh recording directory
# and camera table, the recorder started with the given variables only
# beyond the paths (small container files keep the disk use bounded; the
# simulated disk figures keep the keep-free limit out of the way).
start_vdk() {
  local label=$1 n=$2
  shift 2
  video=$volume/$label/orvia-vantor/video
  logs=$run/logs-$label
  rm -rf "$volume"/*
  mkdir -p "$video" "$logs"
  bench_cameras $n "$video" '[{"id": 0, "enabled": true}, {"id": 2, "enabled": true}]'
  env KWEL_VDK_LOG_PATH="$logs/vdk" KWEL_VDK_JSON_DB_PATH="$run/jsonDb" KWEL_VDK_TMPFS_PATH="$chunks" \
    KWEL_VDK_VIDEO_PATH="$video" KWEL_VDK_SERVER_ADDRESS="unix:$run/vdk.sock" KWEL_VDK_DB_CONN="$conn" \
    KWEL_VDK_FILE_SIZE="${file_size:-4194304}" KWEL_VDK_DISK_CAPACITY=$((1 << 40)) KWEL_VDK_DISK_AVAILABLE=$((1 << 39)) \
    "$@" "$vdk" --config "$run/vdk.json" >"$logs/stdout" 2>&1 &
  vdk_pid=$!
  for _ in $(seq 1 600); do
    if grep -q "Startup is successful" "$logs"/vdk.[0-9]*.log 2>/dev/null; then return 0; fi
    sleep 0.2
  done
  echo "$label: vdk did not reach OPERATIONAL" >&2
  tail -n 20 "$logs/vdk.00.log" >&2
  exit 1
}

ticks() { awk '{print $14 + $15}' "/proc/$vdk_pid/stat"; }

# feed <label> <cameras> <seconds> <rate> [bitrate]: the feeder with its
# count of what was recorded; prints one summary line per round and leaves
# the figures in $ok, $refused, $recorded_chunks, $summary.
feed() {
  local label=$1 n=$2 secs=$3 rate=$4 bitrate=${5:-0}
  local t0 t1 c0 c1 key=${1//[^A-Za-z0-9]/_}
  c0=$(ticks)
  t0=$(date +%s.%N)
  # The recorder's CPU over the feeding time only (the count afterwards
  # reads the files).
  (sleep "$secs"; ticks >"$run/ticks-$key"; date +%s.%N >"$run/time-$key") &
  local sampler=$!
  out=$("$feeder" --address "unix:$run/vdk.sock" --chunk-dir "$chunks" --work-dir "$run" --cameras "$n" \
        --channels 0,2 --rate "$rate" --seconds "$secs" --bitrate "$bitrate" --verify "$conn")
  wait "$sampler" || true
  c1=$(cat "$run/ticks-$key")
  t1=$(cat "$run/time-$key")
  cpu=$(awk -v a="$c0" -v b="$c1" -v s="$t0" -v e="$t1" -v k="$clk" 'BEGIN { printf "%.2f", (b - a) / k / (e - s) }')
  summary=$(grep '^streams ' <<<"$out")
  bytes=$(sed -n 's/.* bytes=\([0-9]*\).*/\1/p' <<<"$summary")
  ok=$(sed -n 's/^outcome OK: \([0-9]*\)$/\1/p' <<<"$out")
  ok=${ok:-0}
  refused=$(grep '^outcome ' <<<"$out" | awk -F': ' '$1 != "outcome OK" {s += $NF} END {print s + 0}')
  recorded=$(grep '^recorded ' <<<"$out")
  recorded_chunks=$(sed -n 's/^recorded chunks=\([0-9]*\) .*/\1/p' <<<"$recorded")
  # Receipt -> recorded: dispatch + queue + rec_queue + record of every
  # recorded segment.
  receipt_p99=$(cat "$logs"/vdk.[0-9]*.log | { grep 'Segment::~Segment Deleted' || true; } | { grep 'r=recorded' || true; } |
    sed -n 's/.* dispatch=\([0-9]*\) queue=\([0-9]*\) rec_queue=\([0-9]*\) record=\([0-9]*\) .*/\1 \2 \3 \4/p' |
    awk '{print $1 + $2 + $3 + $4}' | sort -n | awk '{v[NR] = $1} END {if (NR == 0) print "NA"; else {i = int(NR * 0.99 + 0.5); if (i < 1) i = 1; if (i > NR) i = NR; print v[i]}}')
  local p50 p99
  p50=$(sed -n 's/.*p50 \([0-9.e+-]*\) ms.*/\1/p' <<<"$summary")
  p99=$(sed -n 's/.*p99 \([0-9.e+-]*\) ms.*/\1/p' <<<"$summary")
  echo "$label: $n cameras x 2 streams, ${secs} s at $rate chunk/s: calls OK $ok, refused $refused;" \
       "chunks recorded $recorded_chunks of $ok answered OK; vdk $cpu cores; client p50 $p50 ms, p99 $p99 ms;" \
       "receipt -> recorded p99 $receipt_p99 ms"
  echo "  $recorded"
  echo "  $(ls "$logs"/vdk.[0-9]*.log | sort -r | xargs cat | grep -o 'SendCameraStats statistics: .*' | tail -n 1 | sed 's/ \[[0-9]*\] *$//')"
  grep '^outcome ' <<<"$out" | grep -v '^outcome OK:' | sed "s/^/  /" || true
}

if [[ -z "${RCBENCH_CEILING_ONLY:-}" ]]; then
for n in 16 64 256; do
  start_vdk "N$n" "$n"
  feed "N=$n" "$n" "$([[ $n -eq 256 ]] && echo "$seconds" || echo 20)" 1
  stop_vdk
done

start_vdk pool2 256 KWEL_VDK_NUM_DB_CONNECTIONS_MAX=2
echo "  sizing: $(grep -h -o 'num_db_connections_max=[0-9]* num_db_connections_min=[0-9]* num_handlers=[0-9]*' "$logs"/vdk.00.log | head -1), overridden to 2 connections"
feed "pool of 2" 256 "$seconds" 1
stop_vdk
start_vdk restored 256
feed "pool restored" 256 "$((seconds / 2))" 1
stop_vdk
fi

# Highest sustained rate: 1 MB chunks (8 Mbit/s of padded H.264) from 32
# streams, each step on a fresh recorder and directory, 3 s or 3 GB
# (at least 1.5 s) a step so that the volume's use stays bounded; the rate
# doubles until a chunk is refused or lost, then the gap is halved twice.
# The plain write writes the bytes of the best step with dd.
file_size=67108864
best_rate=0 best_bytes=0 best_mbps=0
step() {
  local rate=$1
  local secs
  secs=$(awk -v r="$rate" 'BEGIN { t = 3000 / (32 * r); if (t > 3) t = 3; if (t < 1.5) t = 1.5; print t }')
  start_vdk "rate-$rate" 16
  feed "1 MB x $rate/s/stream" 16 "$secs" "$rate" 8000000 >"$run/step-$rate.txt"
  cat "$run/step-$rate.txt"
  stop_vdk
  local mbps
  secs=$(sed -n 's/.* in \([0-9.]*\) s: .*/\1/p' <<<"$summary")
  mbps=$(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.0f", b / s / 1e6 }')
  if [[ $refused -eq 0 && "$recorded_chunks" == "$ok" ]]; then
    if [[ $rate -gt $best_rate ]]; then best_rate=$rate best_bytes=$bytes best_mbps=$mbps; fi
    return 0
  fi
  return 1
}
good=0 bad=0 rate=4
while [[ $rate -le 256 ]]; do
  if step "$rate"; then good=$rate; rate=$((rate * 2)); else bad=$rate; break; fi
done
for _ in 1 2; do
  [[ $bad -gt 0 && $((bad - good)) -gt 1 ]] || break
  mid=$(((good + bad) / 2))
  if step "$mid"; then good=$mid; else bad=$mid; fi
done
if [[ $best_bytes -gt 0 ]]; then
  # The recorder appends through the page cache and does not sync, so the
  # reference is dd writing the same bytes the same way; the time until they
  # are on the disk is shown beside it.
  rm -rf "$volume"/*
  mkdir -p "$volume/plain"
  start=$(date +%s.%N)
  dd if=/dev/zero of="$volume/plain/bytes" bs=1M count=$(((best_bytes + 1048575) / 1048576)) status=none
  written=$(date +%s.%N)
  sync -f "$volume/plain/bytes"
  synced=$(date +%s.%N)
  plain=$(awk -v b="$best_bytes" -v s="$start" -v e="$written" 'BEGIN { printf "%.0f", b / (e - s) / 1e6 }')
  durable=$(awk -v b="$best_bytes" -v s="$start" -v e="$synced" 'BEGIN { printf "%.0f", b / (e - s) / 1e6 }')
  rm -rf "$volume/plain"
  echo "highest sustained rate with every chunk recorded: $best_mbps MB/s (32 streams offered $best_rate 1 MB chunks/s" \
       "each, first refusal or loss at ${bad:-none}/s); plain sequential write of the same $best_bytes bytes:" \
       "$plain MB/s ($(awk -v a="$best_mbps" -v b="$plain" 'BEGIN { printf "%.0f", 100 * a / b }')%), $durable MB/s" \
       "until synced"
else
  echo "no rate recorded every chunk"
fi
