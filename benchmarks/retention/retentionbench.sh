#!/usr/bin/env bash
# Runs retention_bench against a throwaway database cluster started with
# scripts/testpg: inserts cameras x files rotating rows of 1 MiB, one per
# hour back from now, lets the program make their files and expire all but
# the last day camera by camera, then rebuilds the same rows and files and
# times one psql DELETE of the expired rows plus a shell loop of the same
# pool moves, in the same run. As root it then runs the recorder itself
# under a PID-1 parent (unshare --pid, as the service manager would start
# it) over the same rows and files with a retention of one day, and reports
# how long its retention pass took, the largest gap between the
# housekeeper's ticks (its trace lines) and the highest value of the
# watchdog counter (read from the running program's memory).
#
# Usage: benchmarks/retention/retentionbench.sh <build dir> [cameras] [files] [base dir]
# (20 cameras x 500 files by default; base dir: as root a sparse ext4 image
# of 64 GiB mounted for the run, so that the preallocated files take no
# room on the host, else a fresh directory under /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: retentionbench.sh <build dir> [cameras] [files] [base dir]}" && pwd)
cameras=${2:-20}
files=${3:-500}
bench=$build/benchmarks/retention_bench
[[ -x "$bench" ]] || { echo "missing $bench (configure with -DKWEL_BENCHMARKS=ON)" >&2; exit 2; }

parent=${4:-/tmp}
# A signal ends the run through the EXIT trap, which cleans up.
trap 'exit 143' TERM INT
image_dir=
cleanup_image() {
  if [[ -n $image_dir ]]; then
    umount -l "$image_dir/mnt" 2>/dev/null || true
    rm -rf "$image_dir"
  fi
}
if [[ -z ${4:-} && $(id -u) -eq 0 ]]; then
  image_dir=$(mktemp -d /tmp/retentionbench-img.XXXXXX)
  trap cleanup_image EXIT
  truncate -s 64G "$image_dir/ext4.img"
  mkfs.ext4 -q -F -m 0 -E lazy_itable_init=1,lazy_journal_init=1 "$image_dir/ext4.img"
  mkdir "$image_dir/mnt"
  mount -o loop,noinit_itable "$image_dir/ext4.img" "$image_dir/mnt"
  parent=$image_dir/mnt
fi

. "$source_dir/benchmarks/throwawaycluster.sh"
throwaway_cluster retentionbench "$parent"
# The cluster's trap, then the image's.
trap '"$source_dir/scripts/testpg" stop "$state" >/dev/null 2>&1 || true; rm -rf "$state" "$base"; cleanup_image' EXIT
video=$base/video
now=$(( $(date +%s) * 1000 ))
hour=3600000

# insert_rows [video dir]: the rows of the benchmark's files below it.
insert_rows() {
  local dir=${1:-$video}
  psql -X -q "$conn" -v ON_ERROR_STOP=1 <<SQL
DELETE FROM "recordingFiles";
INSERT INTO "recordingFiles" ("id", "free", "locked", "active", "cameraId", "channel", "type", "file", "folder",
                              "size", "start", "end", "mac")
SELECT md5(c::text || '-' || i::text)::uuid::text, false, false, false, 'cam-' || c, 0, 'rotating',
       'AABBCCDD' || lpad(upper(to_hex(c)), 4, '0') || '_0_rotating_' || ($now - 1 - (i + 1) * $hour) || '.tzr',
       '$dir/bench', 1048576, $now - 1 - (i + 1) * $hour, $now - 1 - i * $hour,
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

# The recorder's own retention pass, under a PID-1 parent.
if [[ $(id -u) -ne 0 ]]; then
  echo "recorder run skipped: its PID-1 parent (unshare --pid) needs root"
  exit 0
fi
vdk=$build/vdk/vdk
[[ -x "$vdk" ]] || { echo "missing $vdk" >&2; exit 2; }
rec=$base/recorder
mkdir -p "$rec/logs" "$rec/jsondb" "$rec/video" "$rec/chunks"
# One main log file for the whole run (a rotation drops the oldest file).
echo '{"trace": {"housekeeper": 1}, "log_size": 2000000000, "log_count": 2}' >"$rec/vdk.json"
psql -X -q "$conn" -v ON_ERROR_STOP=1 -c 'DELETE FROM "recordingFiles"' \
  -c "INSERT INTO nvrs (id) VALUES ('nvr') ON CONFLICT DO NOTHING" >/dev/null
# The main log and the files it rotated into (a higher number is older),
# oldest first.
main_logs() { ls "$rec"/logs/vdk.00.0*.log 2>/dev/null | sort -r; echo "$rec/logs/vdk.00.log"; }
# Roomy simulated disk figures: the override volume would measure /.
KWEL_VDK_LOG_PATH=$rec/logs/vdk KWEL_VDK_JSON_DB_PATH=$rec/jsondb KWEL_VDK_TMPFS_PATH=$rec/chunks \
  KWEL_VDK_VIDEO_PATH=$rec/video KWEL_VDK_SERVER_ADDRESS=unix:$rec/vdk.sock KWEL_VDK_DB_CONN=$conn \
  KWEL_VDK_FILE_SIZE=1048576 KWEL_VDK_DISK_CAPACITY=4000000000000 KWEL_VDK_DISK_AVAILABLE=2000000000000 \
  KWEL_VDK_RECORDING_DISABLED=false KWEL_VDK_RECORDING_MOTION_ONLY=false \
  unshare --pid --fork --kill-child sh -c "'$vdk' --config '$rec/vdk.json'; :" >"$rec/out.txt" 2>&1 &
outer=$!
stop_recorder() {
  [[ -n ${vdk_pid:-} ]] && kill -TERM "$vdk_pid" 2>/dev/null || true
  wait "$outer" 2>/dev/null || true
}
trap 'stop_recorder; "$source_dir/scripts/testpg" stop "$state" >/dev/null 2>&1 || true; rm -rf "$state" "$base"; cleanup_image' EXIT
# wait_for <seconds> <command...>: polls the command every 0.1 s.
wait_for() {
  local until=$(( $(date +%s) + $1 )); shift
  until "$@"; do
    (( $(date +%s) < until )) || return 1
    sleep 0.1
  done
}
logged() { grep -qs "$1" $(main_logs); }
wait_for 120 logged "Startup is successful" || { echo "the recorder did not start" >&2; exit 1; }
sh_pid=$(pgrep -P "$outer")
vdk_pid=$(pgrep -P "$sh_pid")
[[ $(awk '{print $4}' "/proc/$vdk_pid/stat") == "$sh_pid" ]]

# The counter's address: its symbol plus where the program is mapped.
symbol=$(nm "$vdk" | awk '$3 == "_ZN2qv3vdk14WatchdogHelper8counter_E" {print $1}')
program=$(readlink -f "$vdk")
load=$(awk -v p="$program" '$6 == p {split($1, a, "-"); print a[1]; exit}' "/proc/$vdk_pid/maps")
counter_at=$(( 16#$load + 16#$symbol ))
read_counter() {
  dd if="/proc/$vdk_pid/mem" bs=4 count=1 skip="$counter_at" iflag=skip_bytes 2>/dev/null | od -An -td4 | tr -d ' '
}
touch "$rec/sampling"
( highest=0
  while [[ -e $rec/sampling ]]; do
    value=$(read_counter) || break
    if [[ -n $value ]] && (( value > highest )); then highest=$value; echo "$highest" >"$rec/counter"; fi
    sleep 0.05
  done ) &
sampler=$!

# Rows, files and cameras appear together; the next camera refresh (within
# a minute) starts the pass.
insert_rows "$rec/video"
"$bench" "$rec/video" "$conn" "$cameras" "$files" --create-only >/dev/null
psql -X -q "$conn" -v ON_ERROR_STOP=1 >/dev/null <<SQL
INSERT INTO cameras (id, mac, name, "isAdopted", "isAdoptedByOther", "isThirdPartyCamera", channels,
                     "recordingSettings", "recordingSchedulesV2", "videoCodec", "recordingPath")
SELECT 'cam-' || c, 'AABBCCDD' || lpad(upper(to_hex(c)), 4, '0'), 'cam-' || c, true, false, false,
       '[{"id": 0, "enabled": true}]', '{"mode": "always", "retentionDurationMs": 86400000}', '[]', 'h264',
       '$rec/video'
FROM generate_series(0, $cameras - 1) AS c;
SQL
wait_for 120 logged "Retention settings changed, rerun the retention recycling" ||
  { echo "no retention pass started" >&2; exit 1; }
xact() { psql -X -tA "$conn" -c "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()"; }
xact_before=$(xact)
# Each camera's deletion job ends with one line; the log is the only event.
deleted() { (( $(cat $(main_logs) 2>/dev/null | grep -c "Successfully deleted content for interval, camera_id=cam-") >= cameras )); }
wait_for 600 deleted || { echo "the pass did not end" >&2; exit 1; }
xact_after=$(xact)
rm -f "$rec/sampling"
wait "$sampler" 2>/dev/null || true
left=$(psql -X -tA "$conn" -c "SELECT count(*) FROM \"recordingFiles\" WHERE NOT \"free\" AND \"cameraId\" LIKE 'cam-%'")
# From the pass's first camera to the last deletion, by the log's clock:
# its length and the largest gap between the housekeeper's tick lines.
read -r pass gap < <(awk '
  function ms(field, t) { split(substr(field, 12, 12), t, ":"); return (t[1] * 3600 + t[2] * 60 + t[3]) * 1000 }
  /Doing retention based recycling for HQ AABBCCDD/ && first == "" { first = ms($1); on = 1 }
  on && /Successfully deleted content for interval, camera_id=cam-/ { last_deletion = ms($1) }
  on && /#-> Housekeeper::Tick now=/ {
    t = ms($1)
    if (tick != "" && t - tick > gap) gap = t - tick
    tick = t
  }
  END { printf "%d %d\n", last_deletion - first, gap }' $(main_logs))
# Lines the log writer had to drop would hide ticks.
dropped=$(cat $(main_logs) | awk '/Dropped [0-9]+ messages due to bounded queue limit/ {n += $3} END {print n + 0}')
printf 'recorder (PID-1 parent): retention pass over %d cameras in %.3f s, %.1f transactions per camera, recording rows left %s; largest gap between housekeeper ticks %d ms (log lines dropped: %d); highest watchdog counter %s\n' \
  "$cameras" "$(echo "$pass / 1000" | bc -l)" "$(echo "($xact_after - $xact_before - 1) / $cameras" | bc -l)" \
  "$left" "$gap" "$dropped" "$(cat "$rec/counter" 2>/dev/null || echo 0)"
