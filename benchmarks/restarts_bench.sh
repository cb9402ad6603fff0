#!/usr/bin/env bash
# The vdk program stopped under load: N cameras with two streams each
# (channels 0 and 2) at one one-second chunk per second per stream, fed by a
# receiver that sends a refused or unanswered chunk again; the recorder is
# stopped S times at moments the load chooses, in turn with SIGTERM (the
# first stop) and SIGKILL, and started again on the same database, volume
# and chunk area, and the database is stopped for D seconds in between.
# Prints each stop with its signal, the recorder's exit status and how long
# it took, then the chunks answered OK, recorded, lost and duplicated
# (frames counted in the container files), and exits 1 when a chunk
# answered OK is lost or recorded twice.
#
# Usage: benchmarks/restarts_bench.sh <build dir> [volume dir] [cameras] [stops] [db down seconds]
# (volume dir: a fresh directory is made under it, default /tmp, which
# should be on ext4; defaults 64 cameras, 5 stops: SIGTERM, SIGKILL,
# SIGTERM, SIGKILL, SIGTERM; 15 s). The database is a
# throwaway cluster of scripts/testpg, the chunk area a /dev/shm subfolder;
# everything is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
. "$source_dir/benchmarks/throwawaycluster.sh"  # bench_cameras
build=$(cd "${1:?usage: restarts_bench.sh <build dir> [volume dir] [cameras] [stops] [db down seconds]}" && pwd)
cameras=${3:-64}
stops=${4:-5}
down=${5:-15}
bench=$build/benchmarks/restarts_bench
[[ -x "$bench" ]] || { echo "missing $bench (build with the tests and KWEL_BENCHMARKS)" >&2; exit 2; }

state=$(mktemp -d /tmp/rsbench-pg.XXXXXX)
volume=$(mktemp -d "${2:-/tmp}/rsbench.XXXXXX")
chunks=$(mktemp -d /dev/shm/rsbench.XXXXXX)
run=$(mktemp -d /tmp/rsbench-run.XXXXXX)
cleanup() {
  "$source_dir/scripts/testpg" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$state" "$volume" "$chunks" "$run"
}
trap cleanup EXIT

"$source_dir/scripts/testpg" start "$state" "$source_dir/db/schema.sql" >/dev/null
conn=$(cat "$state/conninfo")
cluster=$(cat "$state/cluster")
# The server stopped and started again as scripts/testpg runs it (same port,
# socket and settings); a failed start shows the end of the server's log. The
# bench runs these through sh, so they are plain command lines.
db_stop="$source_dir/scripts/testpg server-stop $state"
db_start="$source_dir/scripts/testpg server-start $state || { tail -n 20 $cluster/server.log; false; }"

video=$volume/orvia-vantor/video
mkdir -p "$video"
bench_cameras $cameras "$video" '[{"id": 0, "enabled": true}, {"id": 2, "enabled": true}]'
echo '{"log_level": "3"}' >"$run/vdk.json"
echo "volume: $(df -T "$volume" | awk 'NR==2 {print $2, $7}'), $(nproc) cores"
"$bench" --conn "$conn" --video "$video" --chunks "$chunks" --work "$run" --cameras "$cameras" --stops "$stops" \
  --db-stop-cmd "$db_stop" --db-start-cmd "$db_start" --db-down "$down"
