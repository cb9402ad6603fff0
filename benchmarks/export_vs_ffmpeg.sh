#!/bin/bash
# Times vdk_tzrexport exporting a 10-minute 1080p25 H.264 recording to MP4
# against, in the same runs and page-cache state: cat of the recording to a
# file on the same file system, dd of it through a 256 KiB user-space buffer
# (what any tool that reads and rewrites the bytes at least pays; cat may
# copy inside the kernel), ffmpeg -c copy from an MP4 of the same stream, and
# ffmpeg -c copy from the elementary stream. Each command runs RUNS times,
# interleaved; the medians of the wall times and of the CPU times (user and
# system; far less disturbed by other work on the machine) and the ratios to
# the export are printed.
#
# Usage: benchmarks/export_vs_ffmpeg.sh <build dir> [work dir]
# The build dir must hold vdk_tzrexport/vdk_tzrexport and
# vdk_tzrexport/tzrexport_mktzr (built with testing on). The generated media
# goes to the work dir (default: a fresh temporary directory, removed at the
# end), never into the source tree; a work dir that already holds the stream
# and the recording is reused.
#
# Environment:
#   RUNS=n          timed runs of each command (default 5)
#   BASELINE=<dir>  a second build dir whose vdk_tzrexport is timed in the same
#                   runs (for instance main before a change)
#   STRACE=1        also print the system calls of one export of each build
#                   (strace -f -c: the output thread too)
set -eu
build=${1:?usage: export_vs_ffmpeg.sh <build dir> [work dir]}
runs=${RUNS:-5}
tool=$build/vdk_tzrexport/vdk_tzrexport
mktzr=$build/vdk_tzrexport/tzrexport_mktzr
base_tool=
if [ -n "${BASELINE:-}" ]; then
  base_tool=$BASELINE/vdk_tzrexport/vdk_tzrexport
fi
for f in "$tool" "$mktzr" $base_tool; do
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
  # Four encoder threads: the machine is shared.
  $ff -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 600 -c:v libx264 -threads 4 -preset ultrafast -g 25 \
      -bf 0 -pix_fmt yuv420p -b:v 4M -f h264 "$stream"
fi
if [ ! -s "$work/rec_0.tzr" ] || [ "$work/rec_0.tzr" -ot "$stream" ]; then
  rm -f "$work"/rec_*.tzr
  "$mktzr" h264 "$stream" - 25 "$work" rec > /dev/null
fi
rec=$work/rec_0.tzr
if [ ! -s "$work/src.mp4" ] || [ "$work/src.mp4" -ot "$stream" ]; then
  $ff -f h264 -framerate 25 -i "$stream" -c copy "$work/src.mp4"
fi

now() { date +%s%N; }
times=$work/times.txt
: > "$times"
# Runs one command and records its wall time and the CPU time of the
# processes it ran, in milliseconds, under a name; its output file is
# removed beforehand, outside the timing. The shell's times builtin gives the
# CPU time of its finished children (run in this shell, not a subshell).
timed() {
  name=$1
  out=$2
  shift 2
  rm -f "$out"
  times > "$work/cpu0.txt"
  t0=$(now)
  "$@"
  t1=$(now)
  times > "$work/cpu1.txt"
  cpu=$(awk 'FNR == 2 { split($1, u, "m"); split($2, s, "m"); t = (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000
                        if (FILENAME ~ /cpu0/) a = t; else b = t }
             END { printf "%d", b - a + 0.5 }' "$work/cpu0.txt" "$work/cpu1.txt")
  echo "$name $(( (t1 - t0) / 1000000 )) $cpu" >> "$times"
}
export_to() { "$1" -s "$rec" -d "$2" > /dev/null 2>&1; }
cat_to() { cat "$rec" > "$1"; }
dd_to() { dd if="$rec" of="$1" bs=256K 2> /dev/null; }

# Every input is read once beforehand so that all runs read from the page cache.
cat "$stream" "$rec" "$work/src.mp4" > /dev/null
i=0
while [ $i -lt "$runs" ]; do
  timed export "$work/out_0.mp4" export_to "$tool" "$work/out"
  if [ -n "$base_tool" ]; then
    timed baseline "$work/base_0.mp4" export_to "$base_tool" "$work/base"
  fi
  timed cat "$work/cat.tzr" cat_to "$work/cat.tzr"
  timed dd "$work/dd.tzr" dd_to "$work/dd.tzr"
  timed ffmpeg_mp4 "$work/copy_mp4.mp4" $ff -i "$work/src.mp4" -c copy "$work/copy_mp4.mp4"
  timed ffmpeg_es "$work/copy_es.mp4" $ff -f h264 -framerate 25 -i "$stream" -c copy "$work/copy_es.mp4"
  i=$((i + 1))
done

ls -l "$stream" "$rec" "$work/src.mp4" "$work/out_0.mp4" "$work/copy_es.mp4" | awk '{print "  " $5 "\t" $NF}'
echo "medians of $runs runs (ms; machine load: $(cut -d' ' -f1-3 /proc/loadavg)):"
awk '
  function median(list,    v, c, a, b, x) {
    c = split(list, v, " ")
    for (a = 1; a <= c; ++a) for (b = a + 1; b <= c; ++b) if (v[b] < v[a]) { x = v[a]; v[a] = v[b]; v[b] = x }
    return v[int((c + 1) / 2)]
  }
  { t[$1] = t[$1] " " $2; u[$1] = u[$1] " " $3 }
  END {
    order = "export baseline cat dd ffmpeg_mp4 ffmpeg_es"
    label["export"] = "vdk_tzrexport"
    label["baseline"] = "vdk_tzrexport (baseline)"
    label["cat"] = "cat to a file"
    label["dd"] = "dd bs=256K to a file"
    label["ffmpeg_mp4"] = "ffmpeg -c copy from MP4"
    label["ffmpeg_es"] = "ffmpeg -c copy from the stream"
    n = split(order, names, " ")
    printf "  %-32s %6s %6s\n", "", "wall", "cpu"
    for (k = 1; k <= n; ++k) {
      name = names[k]
      if (!(name in t)) continue
      m[name] = median(t[name])
      c[name] = median(u[name])
      printf "  %-32s %6d %6d   (wall:%s; cpu:%s)\n", label[name], m[name], c[name], t[name], u[name]
    }
    printf "ratios (wall, cpu):\n"
    split("export baseline", who, " ")
    for (w = 1; w <= 2; ++w) {
      e = who[w]
      if (!(e in m)) continue
      for (k = 3; k <= n; ++k) {
        name = names[k]
        if (m[name] > 0 && c[name] > 0)
          printf "  %-26s / %-32s %.2f  %.2f\n", label[e], label[name], m[e] / m[name], c[e] / c[name]
      }
    }
    if (("baseline" in m) && m["export"] > 0 && c["export"] > 0)
      printf "  baseline / export %.2f  %.2f\n", m["baseline"] / m["export"], c["baseline"] / c["export"]
  }' "$times"

if [ "${STRACE:-0}" = 1 ]; then
  for t in "$tool" $base_tool; do
    echo "system calls of $t:"
    rm -f "$work"/st_0.mp4
    strace -f -c -o "$work/strace.txt" "$t" -s "$rec" -d "$work/st" > /dev/null 2>&1
    awk 'NR > 2 && $0 !~ /^-/ && $4 ~ /^[0-9]+$/ { if ($NF == "total" || $4 >= 20) print "  " $NF " " $4 }' \
      "$work/strace.txt"
  done
fi
rm -f "$work"/out_*.mp4 "$work"/base_*.mp4 "$work"/st_*.mp4 "$work/cat.tzr" "$work/dd.tzr" "$work/copy_mp4.mp4" \
  "$work/copy_es.mp4" "$work/cpu0.txt" "$work/cpu1.txt"
