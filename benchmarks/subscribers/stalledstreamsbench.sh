#!/usr/bin/env bash
# The recorder's resident size against the number of Notifications streams
# whose clients never read (10, 100 and 1000 by default, over at most 50
# raw HTTP/2 connections with a stream window of 0), while 8 cameras record
# one one-second chunk a second: before, at most while the streams are held
# and after the clients have closed. The feeder then reports the chunks
# recorded (counted from the container files the database names) against
# those answered OK.
#
# Usage: benchmarks/subscribers/stalledstreamsbench.sh <build dir>
#            [hold seconds] [counts...]
# (hold: 15 s by default). The database is a throwaway cluster of
# scripts/testpg, the recordings a scratch directory under /tmp, the chunk
# area a /dev/shm subfolder; everything is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: stalledstreamsbench.sh <build dir> [hold seconds] [counts...]}" && pwd)
hold=${2:-15}
counts=("${@:3}")
[[ ${#counts[@]} -gt 0 ]] || counts=(10 100 1000)
vdk=$build/vdk/vdk
feeder=$build/vdk/vdk_chunkfeeder
bench=$build/benchmarks/stalled_streams_bench
for program in "$vdk" "$feeder" "$bench"; do
  [[ -x "$program" ]] || { echo "missing $program (build with the tests and -DKWEL_BENCHMARKS=ON)" >&2; exit 2; }
done

. "$source_dir/benchmarks/throwawaycluster.sh"
throwaway_cluster stalledstreamsbench /tmp
chunks=$(mktemp -d /dev/shm/stalledstreamsbench.XXXXXX)
video=$base/orvia-vantor/video
logs=$base/logs
mkdir -p "$video" "$logs"
vdk_pid="" feeder_pid=""
stop_all() {
  for pid in "$feeder_pid" "$vdk_pid"; do
    if [[ -n "$pid" ]]; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  feeder_pid="" vdk_pid=""
  rm -rf "$chunks"
}
# The cluster's own trap (throwawaycluster.sh) runs after this one.
trap 'stop_all; "$source_dir/scripts/testpg" stop "$state" >/dev/null 2>&1 || true; rm -rf "$state" "$base"' EXIT
trap 'exit 130' INT TERM

bench_cameras 8 "$video"
echo '{}' >"$base/vdk.json"
env KWEL_VDK_LOG_PATH="$logs/vdk" KWEL_VDK_JSON_DB_PATH="$base/jsonDb" KWEL_VDK_TMPFS_PATH="$chunks" \
  KWEL_VDK_VIDEO_PATH="$video" KWEL_VDK_SERVER_ADDRESS="unix:$base/vdk.sock" KWEL_VDK_DB_CONN="$conn" \
  KWEL_VDK_FILE_SIZE=16777216 KWEL_VDK_DISK_CAPACITY=$((1 << 40)) KWEL_VDK_DISK_AVAILABLE=$((1 << 39)) \
  "$vdk" --config "$base/vdk.json" >"$logs/stdout" 2>&1 &
vdk_pid=$!
for _ in $(seq 1 600); do
  if grep -q "Startup is successful" "$logs"/vdk.[0-9]*.log 2>/dev/null; then break; fi
  sleep 0.2
done
grep -q "Startup is successful" "$logs"/vdk.[0-9]*.log || { echo "vdk did not start" >&2; tail -n 20 "$logs/vdk.00.log" >&2; exit 1; }

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); budget line: $(grep -h -o 'Subscriber queue budget=[0-9]*' "$logs"/vdk.00.log | head -1)"
"$feeder" --address "unix:$base/vdk.sock" --chunk-dir "$chunks" --work-dir "$base" --cameras 8 --channels 0 \
  --rate 1 --verify "$conn" >"$base/feeder.out" 2>&1 &
feeder_pid=$!
# Recording has begun before the first count.
sleep 5
"$bench" "unix:$base/vdk.sock" "$vdk_pid" "$logs" "$hold" "${counts[@]}"
echo "streams ended by the budget: $(cat "$logs"/vdk.[0-9]*.log | grep -c 'over their budget of' || true)," \
     "by their own bound: $(cat "$logs"/vdk.[0-9]*.log | grep -c 'queue full (1024 messages or 32 MiB)' || true)"
kill -TERM "$feeder_pid"
wait "$feeder_pid" || true
feeder_pid=""
grep -E '^(outcome|recorded) ' "$base/feeder.out" | sed 's/^/feeder: /'
