#!/bin/sh
# Reads every frame of a container of more than 1 GiB (40 minutes of 1080p25
# H.264) through the container reader, the path of recovery, reindex and
# range queries, without and with the payloads (read into a buffer, and lent
# by the data source as the export tool takes them), and prints the rates in MB/s
# beside cat of the same file to /dev/null, in the same runs and page-cache
# state.
#
# Usage: benchmarks/reader_vs_cat.sh <build dir> [work dir]
# The build dir must hold benchmarks/tzr_reader_bench and
# vdk_tzrexport/tzrexport_mktzr (built with testing on). The work dir
# (default: a fresh temporary directory, removed at the end) receives the
# generated media and may be shared with export_vs_ffmpeg.sh, whose stream it
# reuses.
#
# Environment:
#   RUNS=n          runs of each reading (default 5)
#   BASELINE=<dir>  a second build dir whose tzr_reader_bench runs in the same
#                   rounds (for instance main before a change)
set -eu
build=${1:?usage: reader_vs_cat.sh <build dir> [work dir]}
runs=${RUNS:-5}
bench=$build/benchmarks/tzr_reader_bench
mktzr=$build/vdk_tzrexport/tzrexport_mktzr
base_bench=
if [ -n "${BASELINE:-}" ]; then
  base_bench=$BASELINE/benchmarks/tzr_reader_bench
fi
for f in "$bench" "$mktzr" $base_bench; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }
done
if [ $# -ge 2 ]; then
  work=$2
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
ff="ffmpeg -nostdin -hide_banner -loglevel error -y"

stream=$work/stream.h264
if [ ! -s "$stream" ]; then
  echo "generating 10 minutes of 1080p25 H.264 ..."
  $ff -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 600 -c:v libx264 -threads 4 -preset ultrafast -g 25 \
      -bf 0 -pix_fmt yuv420p -b:v 4M -f h264 "$stream"
fi
big=$work/big/big_0.tzr
if [ ! -s "$big" ] || [ "$big" -ot "$stream" ]; then
  # The stream four times over: each copy starts with a key frame, and the
  # container writer numbers the frames on.
  mkdir -p "$work/big"
  cat "$stream" "$stream" "$stream" "$stream" > "$work/big/stream4.h264"
  "$mktzr" h264 "$work/big/stream4.h264" - 25 "$work/big" big > /dev/null
  rm -f "$work/big/stream4.h264"
fi
size=$(stat -c %s "$big")

rates=$work/rates.txt
: > "$rates"
cat "$big" > /dev/null
i=0
while [ $i -lt "$runs" ]; do
  for b in "$bench" $base_bench; do
    name=after
    [ "$b" = "$bench" ] || name=baseline
    "$b" --runs 1 "$big" | awk -v n="$name frames" '/^reader/ { print n, $3 }' >> "$rates"
    "$b" --runs 1 --payloads "$big" | awk -v n="$name payloads" '/^reader/ { print n, $5 }' >> "$rates"
  done
  "$bench" --runs 1 --lend "$big" | awk '/^reader/ { print "after lent", $6 }' >> "$rates"
  t0=$(date +%s%N)
  cat "$big" > /dev/null
  t1=$(date +%s%N)
  echo "cat - $(( size * 1000 / (t1 - t0) ))" >> "$rates"
  i=$((i + 1))
done

echo "container: $size bytes; medians of $runs runs in MB/s (machine load: $(cut -d' ' -f1-3 /proc/loadavg)):"
awk '
  { key = $1 " " $2; t[key] = t[key] " " $3 }
  END {
    split("after frames|after payloads|after lent|baseline frames|baseline payloads|cat -", order, "|")
    label["after frames"] = "reader, frames"
    label["after payloads"] = "reader, frames and payloads"
    label["after lent"] = "reader, frames and lent payloads"
    label["baseline frames"] = "baseline reader, frames"
    label["baseline payloads"] = "baseline reader, frames and payloads"
    label["cat -"] = "cat to /dev/null"
    for (k = 1; k <= 6; ++k) {
      key = order[k]
      if (!(key in t)) continue
      c = split(t[key], v, " ")
      for (a = 1; a <= c; ++a) for (b = a + 1; b <= c; ++b) if (v[b] < v[a]) { x = v[a]; v[a] = v[b]; v[b] = x }
      printf "  %-40s %6d   (all:%s)\n", label[key], v[int((c + 1) / 2)], t[key]
    }
  }' "$rates"
