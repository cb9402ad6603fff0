#!/usr/bin/env bash
# Headroom at scale, several recorder builds side by side: the vdk program of
# each build with its default sizing (no handler, heavy-task or database pool
# variable set), N cameras x 2 streams (channels 0 and 2) at one one-second
# chunk per second per stream, spread over each second by one feeder for all
# builds; the builds take turns run by run (round 1: A B C, round 2: A B C,
# ...) on one database, so that the machine's other load falls on all of
# them alike. Optionally the database is stopped for D seconds, A seconds
# into the feeding time.
#
# One line per run: the load average before it; calls OK, refused
# (RESOURCE_EXHAUSTED "recording queue saturated") and other; the chunks
# recorded of those answered OK (the feeder counts the frames in the
# container files the database names); client p50/p99; the recorder's CPU
# in cores over the feeding time and the request handlers' share of it;
# receipt -> handler ("dispatch" of the segment lines) p99 and max from the
# fifth second on; how long a request handler stays busy at a stretch
# (handler_busy_sampler: the share of samples busy, p99, max and stretches
# of 250 ms or more, of all and of those after the first 5 s, and what
# their samples were doing); the deepest handler queue the admission logged
# in the first 4 s and after; the connection pool's waits; the end-time
# writes to the database; with an outage the refusals logged before, during
# and after it. The recorder's logs and the tools' output stay in the output
# directory (dispatch-*.txt: per second of the chunks' times).
#
# Usage: benchmarks/scale_bench.sh [-n cameras] [-s seconds] [-r rounds]
#          [-d down seconds] [-a stop after seconds] [-t tools build dir]
#          [-v volume parent] [-o output dir] [-H hogs]
#          label=build-dir[,VAR=value...] ...
# (defaults: 256 cameras, 60 s, 3 rounds, no outage (-a 10 with -d), tools
# (vdk_chunkfeeder, handler_busy_sampler) from the first build, volume under
# /tmp (ext4 for the figures to mean what they say), output in a fresh
# /tmp/scalebench.XXXXXX; -H: that many busy loops keep other cores busy
# while each recorder runs; VAR=value after a build: variables for that
# label's recorder, to try a sizing beside the default). The database is a
# throwaway cluster of scripts/testpg, the chunk area a /dev/shm subfolder;
# both go at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
. "$source_dir/benchmarks/throwawaycluster.sh"  # bench_cameras

cameras=256 seconds=60 rounds=3 down=0 after=10 tools="" volume_parent=/tmp out="" hogs=0
while getopts "n:s:r:d:a:t:v:o:H:" opt; do
  case $opt in
    n) cameras=$OPTARG ;;
    s) seconds=$OPTARG ;;
    r) rounds=$OPTARG ;;
    d) down=$OPTARG ;;
    a) after=$OPTARG ;;
    t) tools=$OPTARG ;;
    v) volume_parent=$OPTARG ;;
    o) out=$OPTARG ;;
    H) hogs=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -ge 1 ]] || { echo "usage: scale_bench.sh [options] label=build-dir ..." >&2; exit 2; }
labels=() builds=() extras=()
for spec in "$@"; do
  labels+=("${spec%%=*}")
  rest=${spec#*=}
  builds+=("$(cd "${rest%%,*}" && pwd)")
  # label=dir,VAR=value,...: the recorder of that run gets these variables
  # too (to try a sizing beside the default one).
  if [[ "$rest" == *,* ]]; then extras+=("${rest#*,}"); else extras+=(""); fi
  [[ -x "${builds[-1]}/vdk/vdk" ]] || { echo "missing ${builds[-1]}/vdk/vdk" >&2; exit 2; }
done
tools=$(cd "${tools:-${builds[0]}}" && pwd)
feeder=$tools/vdk/vdk_chunkfeeder
sampler=$tools/benchmarks/handler_busy_sampler
[[ -x "$feeder" && -x "$sampler" ]] || { echo "missing $feeder or $sampler (build with the tests and KWEL_BENCHMARKS)" >&2; exit 2; }
out=${out:-$(mktemp -d /tmp/scalebench.XXXXXX)}
mkdir -p "$out"

state=$(mktemp -d /tmp/scbench-pg.XXXXXX)
volume=$(mktemp -d "$volume_parent/scbench.XXXXXX")
chunks=$(mktemp -d /dev/shm/scbench.XXXXXX)
run=$(mktemp -d /tmp/scbench-run.XXXXXX)
vdk_pid="" helpers=()
stop_vdk() {
  if [[ -n "$vdk_pid" ]]; then
    kill -TERM "$vdk_pid" 2>/dev/null || true
    wait "$vdk_pid" 2>/dev/null || true
    vdk_pid=""
  fi
}
cleanup() {
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_vdk
  "$source_dir/scripts/testpg" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$state" "$volume" "$chunks" "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$source_dir/scripts/testpg" start "$state" "$source_dir/db/schema.sql" >/dev/null
conn=$(cat "$state/conninfo")
cluster=$(cat "$state/cluster")
clk=$(getconf CLK_TCK)
echo '{"log_level": "3"}' >"$run/vdk.json"
echo "scale bench: $cameras cameras x 2 streams, ${seconds} s, $rounds rounds, outage ${down} s (after ${after} s), $hogs CPU hogs;" \
     "$(nproc) cores; volume $(df -T "$volume" | awk 'NR==2 {print $2}'); tools $tools; output $out" | tee "$out/summary.txt"
for i in "${!labels[@]}"; do
  echo "  ${labels[$i]} = ${builds[$i]} ($(git -C "${builds[$i]}/.." log -1 --format=%h 2>/dev/null || echo '?'))" \
       "${extras[$i]:+with ${extras[$i]//,/ }}" | tee -a "$out/summary.txt"
done

# Thread CPU ticks by kind: request handlers (h_*), everything.
thread_ticks() {
  local handlers=0 all=0 f name t
  for f in /proc/"$vdk_pid"/task/*/stat; do
    # The name may hold blanks: the numbers follow the last ')'.
    read -r t name < <(awk '{ n = $0; sub(/^[^(]*\(/, "", n); sub(/\).*$/, "", n); r = $0; sub(/^.*\) /, "", r);
                              split(r, a, " "); print a[12] + a[13], n }' "$f" 2>/dev/null) || continue
    all=$((all + t))
    [[ "$name" == h_* ]] && handlers=$((handlers + t))
  done
  echo "$handlers $all"
}

# awk functions: the log line's time stamp (UTC, "2026-12-17T16:08:44.762Z")
# as milliseconds of its day, and the milliseconds from an epoch time to it.
day_ms='function day_ms(ts,  c) { split(substr(ts, 12, 12), c, /[:.]/); return ((c[1] * 60 + c[2]) * 60 + c[3]) * 1000 + c[4] }
        function since(ms, epoch_ms,  d) { d = ms - epoch_ms % 86400000; if (d < -43200000) d += 86400000;
                                           if (d > 43200000) d -= 86400000; return d }'

percentiles() {  # stdin: numbers; prints "p99 max" or "NA NA"
  sort -n | awk '{v[NR] = $1} END {if (NR == 0) print "NA NA"; else {i = int(NR * 0.99 + 0.5); if (i < 1) i = 1; if (i > NR) i = NR; print v[i], v[NR]}}'
}

one_run() {
  local round=$1 idx=$2
  local label=${labels[$idx]} build=${builds[$idx]} extra=()
  [[ -z "${extras[$idx]}" ]] || IFS=, read -r -a extra <<<"${extras[$idx]}"
  local tag="r$round-$label" video=$volume/$label/orvia-vantor/video logs=$out/logs-r$round-$label
  rm -rf "${volume:?}"/* "${chunks:?}"/*
  mkdir -p "$video" "$logs"
  bench_cameras "$cameras" "$video" '[{"id": 0, "enabled": true}, {"id": 2, "enabled": true}]'
  local load hog_pids=()
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  for _ in $(seq 1 "$hogs"); do
    (while :; do :; done) &
    hog_pids+=($!)
  done
  helpers=("${hog_pids[@]}")
  env KWEL_VDK_LOG_PATH="$logs/vdk" KWEL_VDK_JSON_DB_PATH="$run/jsonDb" KWEL_VDK_TMPFS_PATH="$chunks" \
    KWEL_VDK_VIDEO_PATH="$video" KWEL_VDK_SERVER_ADDRESS="unix:$run/vdk.sock" KWEL_VDK_DB_CONN="$conn" \
    KWEL_VDK_FILE_SIZE=4194304 KWEL_VDK_DISK_CAPACITY=$((1 << 40)) KWEL_VDK_DISK_AVAILABLE=$((1 << 39)) \
    "${extra[@]}" "$build/vdk/vdk" --config "$run/vdk.json" >"$logs/stdout" 2>&1 &
  vdk_pid=$!
  local up=0
  for _ in $(seq 1 600); do
    if grep -q "Startup is successful" "$logs"/vdk.[0-9]*.log 2>/dev/null; then up=1; break; fi
    sleep 0.2
  done
  if [[ $up -eq 0 ]]; then
    echo "$tag: vdk did not reach OPERATIONAL" >&2
    tail -n 20 "$logs/vdk.00.log" >&2
    exit 1
  fi
  local t0 t1 c0 c1 h0 h1
  read -r h0 c0 < <(thread_ticks)
  t0=$(date +%s.%N)
  # The sampler learns the handlers' idle waits in its first half second,
  # before the feeding starts.
  "$sampler" --pid "$vdk_pid" --seconds "$seconds" --calibrate-ms 500 --longest 15 >"$out/sampler-$tag.txt" 2>&1 &
  local sampler_pid=$!
  sleep 0.6
  (sleep "$seconds"; thread_ticks >"$run/ticks"; date +%s.%N >"$run/time") &
  local ticker=$!
  local outage=""
  if [[ $down -gt 0 ]]; then
    (sleep "$after"; date +%s%3N >"$run/db-stop"; "$source_dir/scripts/testpg" server-stop "$state" >/dev/null
     sleep "$down"; date +%s%3N >"$run/db-down-end"
     if ! "$source_dir/scripts/testpg" server-start "$state" >/dev/null 2>&1; then
       # On a shared machine another cluster may have taken the port meanwhile.
       tail -n 5 "$cluster/server.log" >"$run/db-failed"
     fi
     date +%s%3N >"$run/db-start") &
    outage=$!
    helpers+=("$outage")
  fi
  local feed_out
  feed_out=$("$feeder" --address "unix:$run/vdk.sock" --chunk-dir "$chunks" --work-dir "$run" --cameras "$cameras" \
             --channels 0,2 --rate 1 --seconds "$seconds" --verify "$conn" 2>&1 || true)
  echo "$feed_out" >"$out/feeder-$tag.txt"
  wait "$ticker" || true
  wait "$sampler_pid" || true
  [[ -n "$outage" ]] && { wait "$outage" || true; }
  if [[ -f "$run/db-failed" ]]; then
    echo "$tag: the database did not start again after the outage; the bench stops here:" >&2
    cat "$run/db-failed" >&2
    exit 1
  fi
  for p in "${hog_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  helpers=()
  read -r h1 c1 <"$run/ticks"
  t1=$(cat "$run/time")
  stop_vdk
  local cpu hcpu
  cpu=$(awk -v a="$c0" -v b="$c1" -v s="$t0" -v e="$t1" -v k="$clk" 'BEGIN { printf "%.2f", (b - a) / k / (e - s) }')
  hcpu=$(awk -v a="$h0" -v b="$h1" -v s="$t0" -v e="$t1" -v k="$clk" 'BEGIN { printf "%.2f", (b - a) / k / (e - s) }')
  local ok refused other summary recorded p50 p99
  ok=$(sed -n 's/^outcome OK: \([0-9]*\)$/\1/p' <<<"$feed_out"); ok=${ok:-0}
  refused=$({ grep '^outcome 8 recording queue saturated:' <<<"$feed_out" || true; } | awk -F': ' '{s += $NF} END {print s + 0}')
  other=$(grep '^outcome ' <<<"$feed_out" | { grep -v '^outcome OK:\|^outcome 8 recording queue saturated:' || true; } |
          awk -F': ' '{s += $NF} END {print s + 0}')
  summary=$(grep '^streams ' <<<"$feed_out" || true)
  recorded=$(sed -n 's/^recorded chunks=\([0-9]*\) .*/\1/p' <<<"$feed_out"); recorded=${recorded:-NA}
  p50=$(sed -n 's/.*p50 \([0-9.e+-]*\) ms.*/\1/p' <<<"$summary")
  p99=$(sed -n 's/.*p99 \([0-9.e+-]*\) ms.*/\1/p' <<<"$summary")
  local all_logs dispatch stretch settled busy dbw
  all_logs=$(ls "$logs"/vdk.[0-9]*.log | sort -r)
  # Receipt -> handler ("dispatch") of every segment by the second of its
  # chunk's start from the first chunk (count, max, mean), and its p99/max
  # from the fifth second on, past the start-up's allocations.
  cat $all_logs | { grep 'Segment::~Segment' || true; } |
    sed -n 's/.*Segment::~Segment [A-Za-z]* \[\([0-9]*\)(.* dispatch=\([0-9]*\) .*/\1 \2/p' >"$run/dispatch.starts"
  awk 'NR == 1 || $1 < s {s = $1} {t[NR] = $1; d[NR] = $2}
       END {for (i = 1; i <= NR; i++) print int((t[i] - s) / 1000), d[i]}' "$run/dispatch.starts" >"$run/dispatch"
  awk '{n[$1]++; sum[$1] += $2; if ($2 > m[$1]) m[$1] = $2; if ($1 > last) last = $1}
       END {for (i = 0; i <= last; i++) if (n[i]) printf "second %d: segments %d, dispatch max %d ms, mean %.1f ms\n", i, n[i], m[i], sum[i] / n[i]}' \
    "$run/dispatch" >"$out/dispatch-$tag.txt"
  dispatch=$(awk '$1 >= 4 {print $2}' "$run/dispatch" | percentiles)
  # p99/max and the count of 250 ms or more, of all stretches and of those
  # after the start-up's allocations.
  stretch=$(sed -n 's/^stretches [0-9]*: p50 [0-9.]* ms, p99 \([0-9.]*\) ms, max \([0-9.]*\) ms;.*>=250 ms \([0-9]*\),.*/\1\/\2 ms, >=250 ms \3/p' "$out/sampler-$tag.txt")
  settled=$(sed -n 's/^stretches after [0-9]* ms [0-9]*: p50 [0-9.]* ms, p99 \([0-9.]*\) ms, max \([0-9.]*\) ms;.*>=250 ms \([0-9]*\),.*/\1\/\2 ms, >=250 ms \3/p' "$out/sampler-$tag.txt")
  busy=$(sed -n 's/^busy \([0-9.]*\)% of samples/\1/p' "$out/sampler-$tag.txt")
  dbw=$(cat $all_logs | grep -c 'with end=.*(db)' || true)
  # The deepest handler queue the admission logged (it logs a depth above
  # 5), in the first 4 s from the first chunk and after, and the pool's
  # waits (the last statistics line).
  local depth waits
  # The first chunk was sent when its second was over.
  local first_sent
  first_sent=$(awk 'NR == 1 || $1 < s {s = $1} END {printf "%.0f", s + 1000}' "$run/dispatch.starts")
  depth=$(cat $all_logs | sort -s -k1,1 | awk -v f="$first_sent" "$day_ms"'
    /::RecordChunk queue_size_=/ { match($0, /queue_size_=[0-9]+/); q = substr($0, RSTART + 12, RLENGTH - 12) + 0;
                                   if (since(day_ms($1), f) < 4000) { if (q > a) a = q } else if (q > b) b = q }
    END { printf "%d/%d", a, b }')
  waits=$(cat $all_logs | sort -s -k1,1 | { grep 'statistics: db_connection_waits=' || true; } | tail -n 1 |
          sed -n 's/.*db_connection_waits=\([0-9]*\) db_connection_wait_ms=\([0-9]*\) db_connection_wait_max_ms=\([0-9]*\).*/\1 waits, \2 ms, max \3 ms/p')
  echo "$tag: load $load; OK $ok, refused $refused, other $other; recorded $recorded of $ok;" \
       "client p50 ${p50:-NA} p99 ${p99:-NA} ms; vdk $cpu cores (handlers $hcpu);" \
       "dispatch (from 4 s) p99/max ${dispatch/ //} ms; handler busy ${busy:-NA}%, stretch p99/max ${stretch:-NA}," \
       "after 5 s ${settled:-NA}; queue depth first 4 s/after $depth; pool ${waits:-NA}; end-time writes $dbw" |
    tee -a "$out/summary.txt"
  sed -n 's/^stretches after [0-9]* ms [0-9]*: .*; samples/  settled stretches\x27 samples:/p' "$out/sampler-$tag.txt" |
    tee -a "$out/summary.txt"
  if [[ $down -gt 0 ]]; then
    local stop_ms start_ms
    stop_ms=$(cat "$run/db-stop") start_ms=$(cat "$run/db-start")
    # The recorder's log lines begin with the local date and time.
    cat $all_logs | { grep 'rejecting request due to queue saturation' || true; } |
      awk -v a="$stop_ms" -v b="$start_ms" "$day_ms"'
        { d = since(day_ms($1), a); if (d < 0) before++; else if (d <= b - a) during++; else after++ }
        END { printf "  refusals logged: before the outage %d, during it (%.1f s) %d, after it %d\n",
              before, (b - a) / 1000, during, after }' | tee -a "$out/summary.txt"
  fi
}

for round in $(seq 1 "$rounds"); do
  for idx in "${!labels[@]}"; do one_run "$round" "$idx"; done
done
echo "output: $out"
