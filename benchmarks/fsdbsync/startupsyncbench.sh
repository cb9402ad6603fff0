#!/usr/bin/env bash
# Runs fsdbsync_startup_bench against a database cluster of its own
# (scripts/testpg): rows of 1-MiB containers in date directories, a third
# with row and file, a third with a row only and a third with a file only;
# the recorder's start-up synchronises them with 1, 2 and 4 restore threads
# (the table is rebuilt before each run; the files stay), and the speed of
# its final progress line is printed beside a plain listing of the same
# files (find -printf) plus a copy of the same rows out of the database
# (psql \copy), timed in the same run.
#
# Usage: benchmarks/fsdbsync/startupsyncbench.sh <build dir> [rows] [base dir]
# (rows: 20000 by default; base dir: a fresh directory under /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: startupsyncbench.sh <build dir> [rows] [base dir]}" && pwd)
rows=${2:-20000}
bench=$build/benchmarks/fsdbsync_startup_bench
[[ -x "$bench" ]] || { echo "missing $bench (configure with -DKWEL_BENCHMARKS=ON)" >&2; exit 2; }

. "$source_dir/benchmarks/throwawaycluster.sh"
throwaway_cluster startupsyncbench "${3:-/tmp}"
video=$base/video
mkdir -p "$video"
echo "files on: $(df -T "$base" | awk 'NR==2 {print $2, $7}')"
"$bench" files "$video" "$rows"

# Rows i with i % 3 != 1: the third with i % 3 == 2 has no file.
insert_rows() {
  psql -X -q "$conn" -v ON_ERROR_STOP=1 <<SQL
DELETE FROM "recordingFiles";
DELETE FROM cameras;
DELETE FROM nvrs;
INSERT INTO nvrs (id, "globalCameraSettings") VALUES ('nvr-1', '{}');
INSERT INTO cameras (id, mac, channels) VALUES ('cam-1', 'AABBCCDDEEFF', '[{"id": 0, "enabled": true}]');
INSERT INTO "recordingFiles" ("id", "free", "locked", "active", "cameraId", "channel", "type", "file", "folder",
                              "size", "start", "end", "mac")
SELECT md5(i::text)::uuid::text, false, false, false, 'cam-1', 0, 'rotating',
       'AABBCCDDEEFF_0_rotating_' || (1700000000000 + i * 10000) || '.tzr',
       '$video/2023/11/' || lpad((1 + i % 28)::text, 2, '0'),
       1048576, 1700000000000, 1700000009033, 'AABBCCDDEEFF'
FROM generate_series(0, $rows - 1) AS i WHERE i % 3 <> 1;
SQL
}

items=0
for threads in 1 2 4; do
  insert_rows
  work=$base/run$threads
  mkdir -p "$work"
  KWEL_VDK_VIDEO_PATH=$video KWEL_VDK_NUM_DB_RESTORE_THREADS=$threads KWEL_VDK_NUM_HTH_HANDLERS=4 \
  KWEL_VDK_FILE_SIZE=1048576 KWEL_VDK_RECORDING_DISABLED=false KWEL_VDK_RECORDING_MOTION_ONLY=false \
  KWEL_VDK_JSON_DB_PATH=$work KWEL_VDK_DISK_CAPACITY=4000000000000 KWEL_VDK_DISK_AVAILABLE=2000000000000 \
    "$bench" run "$work" "$conn"
  line=$(grep -h "Performing FsDbSync, progress=100%" "$work"/vdk.start* | tail -n 1)
  report=$(grep -h "FsDbSync report, last run" "$work"/vdk.start* | tail -n 1)
  echo "threads=$threads: ${line#*Performing FsDbSync, }"
  echo "  ${report#*FsDbSync report, }"
  items=$(sed -n 's/.*processed items=[0-9]*\/\([0-9]*\).*/\1/p' <<<"$line")
done

# The same files listed and the same rows copied out, by the plain tools.
insert_rows
start=$(date +%s.%N)
find "$video" -type f -printf '%p %s %T@\n' >/dev/null
mid=$(date +%s.%N)
psql -X -q "$conn" -c "\\copy (SELECT id, folder, file, size, start, \"end\", mac FROM \"recordingFiles\") TO '/dev/null'"
end=$(date +%s.%N)
awk -v a="$start" -v b="$mid" -v c="$end" -v n="$items" 'BEGIN {
  printf "find -printf: %.3f s, psql \\copy: %.3f s, together %.1f i/s over %d items\n",
         b - a, c - b, n / (c - a), n }'
