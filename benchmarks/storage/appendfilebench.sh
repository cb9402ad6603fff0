#!/usr/bin/env bash
# Runs storage_append_bench against a throwaway database cluster started with
# scripts/testpg, with the containers in a directory of the given volume and
# the chunk files in a /dev/shm subfolder; stops the cluster at the end.
#
# Usage: benchmarks/storage/appendfilebench.sh <build dir> [container dir]
# (container dir: a fresh directory under /tmp, which must be on ext4 for
# the figures to mean what they say).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: appendfilebench.sh <build dir> [container dir]}" && pwd)
bench=$build/benchmarks/storage_append_bench
[[ -x "$bench" ]] || { echo "missing $bench (configure with -DKWEL_BENCHMARKS=ON)" >&2; exit 2; }

state=$(mktemp -d /tmp/storagebench-pg.XXXXXX)
if [[ $# -ge 2 ]]; then
  containers=$2
  own_containers=0
else
  containers=$(mktemp -d /tmp/storagebench.XXXXXX)
  own_containers=1
fi
chunks=$(mktemp -d /dev/shm/storagebench.XXXXXX)
cleanup() {
  "$source_dir/scripts/testpg" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$state" "$chunks"
  if [[ $own_containers -eq 1 ]]; then rm -rf "$containers"; fi
}
trap cleanup EXIT

"$source_dir/scripts/testpg" start "$state" "$source_dir/db/schema.sql" >/dev/null
echo "containers on: $(df -T "$containers" | awk 'NR==2 {print $2, $7}')"
"$bench" "$containers" "$chunks" "$(cat "$state/conninfo")"
