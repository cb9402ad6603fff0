#!/usr/bin/env bash
# Runs retention_bench against a throwaway database cluster started with
# scripts/testpg: inserts cameras x files rotating rows of 1 MiB, one per
# hour back from now, lets the program make their files and expire all but
# the last day camera by camera, then rebuilds the same rows and files and
# times one psql DELETE of the expired rows plus a shell loop of the same
# pool moves, in the same run.
#
# Usage: benchmarks/retention/retentionbench.sh <build dir> [cameras] [files] [base dir]
# (20 cameras x 500 files by default; base dir: a fresh directory under /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: retentionbench.sh <build dir> [cameras] [files] [base dir]}" && pwd)
cameras=${2:-20}
files=${3:-500}
bench=$build/benchmarks/retention_bench
[[ -x "$bench" ]] || { echo "missing $bench (configure with -DKWEL_BENCHMARKS=ON)" >&2; exit 2; }

. "$source_dir/benchmarks/throwawaycluster.sh"
throwaway_cluster retentionbench "${4:-/tmp}"
video=$base/video
now=$(( $(date +%s) * 1000 ))
hour=3600000

insert_rows() {
  psql -X -q "$conn" -v ON_ERROR_STOP=1 <<SQL
DELETE FROM "recordingFiles";
INSERT INTO "recordingFiles" ("id", "free", "locked", "active", "cameraId", "channel", "type", "file", "folder",
                              "size", "start", "end", "mac")
SELECT md5(c::text || '-' || i::text)::uuid::text, false, false, false, 'cam-' || c, 0, 'rotating',
       'AABBCCDD' || lpad(upper(to_hex(c)), 4, '0') || '_0_rotating_' || ($now - 1 - (i + 1) * $hour) || '.tzr',
       '$video/bench', 1048576, $now - 1 - (i + 1) * $hour, $now - 1 - i * $hour,
       'AABBCCDD' || lpad(upper(to_hex(c)), 4, '0')
FROM generate_series(0, $cameras - 1) AS c, generate_series(0, $files - 1) AS i;
SQL
}

echo "files on: $(df -T "$base" | awk 'NR==2 {print $2, $7}')"
insert_rows
"$bench" "$video" "$conn" "$cameras" "$files"

# The same expiry by hand: one DELETE, then the files moved to the pool.
insert_rows
mkdir -p "$video/bench" "$video/pool"
for f in $(psql -X -tA "$conn" -c "SELECT folder || '/' || file FROM \"recordingFiles\""); do
  fallocate -l 1048576 "$f"
done
expire=$(( now - 24 * hour ))
start=$(date +%s.%N)
psql -X -q "$conn" -c "DELETE FROM \"recordingFiles\" WHERE \"end\" <= $expire" >/dev/null
mid=$(date +%s.%N)
n=0
for f in "$video"/bench/*.tzr; do
  name=${f##*/}
  ts=${name##*_}; ts=${ts%.tzr}
  if (( ts + hour <= expire )); then mv "$f" "$video/pool/$n.tzr"; n=$((n + 1)); fi
done
end=$(date +%s.%N)
printf 'psql DELETE %.3f s, shell loop of %d pool moves %.3f s\n' \
  "$(echo "$mid - $start" | bc)" "$n" "$(echo "$end - $mid" | bc)"
