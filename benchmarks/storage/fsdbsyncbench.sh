#!/usr/bin/env bash
# Runs storage_fsdbsync_bench against a throwaway database cluster started
# with scripts/testpg: inserts the rows with generate_series (size, times and
# MAC set; one date directory per day of the month), lets the program create
# the files and run its rounds, and removes cluster and files at the end.
#
# Usage: benchmarks/storage/fsdbsyncbench.sh <build dir> [rows] [base dir]
# (rows: 100000 by default; base dir: a fresh directory under /tmp, which
# must be on ext4 with enough inodes for the figures to mean what they say).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: fsdbsyncbench.sh <build dir> [rows] [base dir]}" && pwd)
rows=${2:-100000}
bench=$build/benchmarks/storage_fsdbsync_bench
[[ -x "$bench" ]] || { echo "missing $bench (configure with -DKWEL_BENCHMARKS=ON)" >&2; exit 2; }

. "$source_dir/benchmarks/throwawaycluster.sh"
throwaway_cluster fsdbsyncbench "${3:-/tmp}"
video=$base/video
echo "files on: $(df -T "$base" | awk 'NR==2 {print $2, $7}'), inodes free: $(df -i "$base" | awk 'NR==2 {print $4}')"
psql -X -q "$conn" -v ON_ERROR_STOP=1 <<SQL
INSERT INTO "recordingFiles" ("id", "free", "locked", "active", "cameraId", "channel", "type", "file", "folder",
                              "size", "start", "end", "mac")
SELECT md5(i::text)::uuid::text, false, false, false, 'cam-1', 0, 'rotating',
       'AABBCCDDEEFF_0_rotating_' || (1700000000000 + i * 1000) || '.tzr',
       '$video/2023/11/' || lpad((1 + i % 28)::text, 2, '0'),
       1048576, 1700000000000 + i * 1000, 1700000000000 + i * 1000 + 999, 'AABBCCDDEEFF'
FROM generate_series(0, $rows - 1) AS i;
SQL
"$bench" "$video" "$conn" "$rows"
