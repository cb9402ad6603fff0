#!/usr/bin/env bash
# RecordChunk through the vdk program: for N = 16, 64 and 256 cameras with
# two streams each (channels 0 and 2) at one one-second chunk per second per
# stream, the feeder's calls per second, client latency p50/p99 and chunk
# bytes appended per second, beside a plain sequential write of the same
# bytes on the same volume in the same run; then the calls and milliseconds
# of a one-camera burst until the first RESOURCE_EXHAUSTED "recording queue
# saturated".
#
# Usage: benchmarks/record_chunk_bench.sh <build dir> [volume dir] [seconds]
# (volume dir: a fresh directory under /tmp, which should be on ext4 for the
# figures to mean what they say; seconds: feeding time per N, default 20).
# The database is a throwaway cluster of scripts/testpg; the chunk area a
# /dev/shm subfolder. Everything is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=$(cd "${1:?usage: record_chunk_bench.sh <build dir> [volume dir] [seconds]}" && pwd)
seconds=${3:-20}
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

"$source_dir/scripts/testpg" start "$state" "$source_dir/db/schema.sql" >/dev/null
conn=$(cat "$state/conninfo")
echo "volume: $(df -T "$volume" | awk 'NR==2 {print $2, $7}'), $(nproc) cores, $seconds s per round"
echo '{"log_level": "3"}' >"$run/vdk.json"

for n in 16 64 256; do
  video=$volume/$n/orvia-vantor/video
  mkdir -p "$video" "$run/logs-$n"
  psql -X -q -v ON_ERROR_STOP=1 "$conn" <<SQL
TRUNCATE cameras, nvrs, "recordingFiles";
INSERT INTO nvrs (id, "recordingRetentionDurationMs") VALUES ('bench-nvr', 604800000);
INSERT INTO cameras (id, mac, name, "isAdopted", channels, "recordingSettings", "recordingSchedulesV2",
                     "videoCodec", "recordingPath")
SELECT 'cam-' || i, '02000000' || upper(lpad(to_hex(i), 4, '0')), 'Bench ' || i, true,
       '[{"id": 0, "enabled": true}, {"id": 2, "enabled": true}]', '{"mode": "always"}', '[]', 'h264', '$video'
FROM generate_series(0, $n - 1) AS i;
SQL
  KWEL_VDK_LOG_PATH=$run/logs-$n/vdk KWEL_VDK_JSON_DB_PATH=$run/jsonDb KWEL_VDK_TMPFS_PATH=$chunks \
  KWEL_VDK_VIDEO_PATH=$video KWEL_VDK_SERVER_ADDRESS=unix:$run/vdk.sock KWEL_VDK_DB_CONN="$conn" \
  KWEL_VDK_FILE_SIZE=67108864 KWEL_VDK_NUM_RECYCLE_FILES=4 \
    "$vdk" --config "$run/vdk.json" >"$run/logs-$n/stdout" 2>&1 &
  vdk_pid=$!
  started=0
  for _ in $(seq 1 600); do
    if grep -q "Startup is successful" "$run/logs-$n"/vdk.[0-9]*.log 2>/dev/null; then started=1; break; fi
    sleep 0.2
  done
  [[ $started -eq 1 ]] || { echo "N=$n: vdk did not reach OPERATIONAL" >&2; tail -n 20 "$run/logs-$n/vdk.00.log" >&2; exit 1; }

  out=$("$feeder" --address "unix:$run/vdk.sock" --chunk-dir "$chunks" --work-dir "$run" --cameras "$n" \
        --channels 0,2 --rate 1 --seconds "$seconds")
  summary=$(grep '^streams ' <<<"$out")
  bytes=$(sed -n 's/.* bytes=\([0-9]*\).*/\1/p' <<<"$summary")
  start=$(date +%s.%N)
  dd if=/dev/zero of="$volume/plain-$n" bs=1M count=$(( (bytes + 1048575) / 1048576 )) conv=fdatasync status=none
  end=$(date +%s.%N)
  plain=$(awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", b / (e - s) / 1e6 }')
  rm -f "$volume/plain-$n"
  echo "N=$n cameras x 2 streams: $summary; plain sequential write of the same bytes: $plain MB/s"
  grep '^outcome ' <<<"$out" | sed "s/^/  N=$n /"

  if [[ $n -eq 16 ]]; then
    echo "  $("$feeder" --address "unix:$run/vdk.sock" --chunk-dir "$chunks" --work-dir "$run" --cameras 1 --burst)"
  fi
  stop_vdk
done
