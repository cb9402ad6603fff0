#!/bin/sh
# Times the fragmented MP4 writer (fmp4_writer_bench: one frame per fragment,
# as the live timelapse stream writes) on a 10-minute 1080p25 H.264 stream
# (15000 frames) against ffmpeg's own fragmented remux of the same stream
# (-c copy -movflags empty_moov+default_base_moof+frag_every_frame), in the
# same runs and from a warm page cache. Each command runs RUNS times,
# interleaved; the medians, their ratio and the writer's cost per frame over
# the first and the last thousand frames (which must not grow) are printed,
# with the bench program's time split into reading the stream, the writer
# itself and the file writes.
#
# Usage: benchmarks/fmp4_vs_ffmpeg.sh <build dir> [work dir]
# The build dir must hold benchmarks/fmp4_writer_bench (built with testing
# on). The generated stream goes to the work dir (default: a fresh temporary
# directory, removed at the end), never into the source tree; a work dir that
# already holds the stream is reused.
#
# Environment:
#   RUNS=n   timed runs of each command (default 3)
set -eu
build=${1:?usage: fmp4_vs_ffmpeg.sh <build dir> [work dir]}
runs=${RUNS:-3}
bench=$build/benchmarks/fmp4_writer_bench
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 2; }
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

now() { date +%s%N; }
times=$work/times.txt
: > "$times"
costs=$work/costs.txt
: > "$costs"
# Every input is read once beforehand so that all runs read from the page cache.
cat "$stream" > /dev/null
i=0
while [ $i -lt "$runs" ]; do
  rm -f "$work/writer.mp4" "$work/ffmpeg.mp4"
  t0=$(now)
  "$bench" "$stream" "$work/writer.mp4" 25 >> "$costs"
  t1=$(now)
  $ff -f h264 -framerate 25 -i "$stream" -c copy -movflags empty_moov+default_base_moof+frag_every_frame \
      -f mp4 "$work/ffmpeg.mp4"
  t2=$(now)
  echo "writer $(( (t1 - t0) / 1000000 ))" >> "$times"
  echo "ffmpeg $(( (t2 - t1) / 1000000 ))" >> "$times"
  i=$((i + 1))
done

# The output must hold every frame; the decode check is outside the timing.
packets=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 \
  "$work/writer.mp4")
ls -l "$stream" "$work/writer.mp4" "$work/ffmpeg.mp4" | awk '{print "  " $5 "\t" $NF}'
echo "packets in the writer's output: $packets"
echo "medians of $runs runs (ms; machine load: $(cut -d' ' -f1-3 /proc/loadavg)):"
awk '
  { t[$1] = t[$1] " " $2 }
  END {
    label["writer"] = "WriterFMP4 (fmp4_writer_bench)"
    label["ffmpeg"] = "ffmpeg -c copy, fragmented"
    split("writer ffmpeg", names, " ")
    for (k = 1; k <= 2; ++k) {
      name = names[k]
      c = split(t[name], v, " ")
      for (a = 1; a <= c; ++a) for (b = a + 1; b <= c; ++b) if (v[b] < v[a]) { x = v[a]; v[a] = v[b]; v[b] = x }
      m[name] = v[int((c + 1) / 2)]
      printf "  %-32s %6d   (all:%s)\n", label[name], m[name], t[name]
    }
    if (m["ffmpeg"] > 0) printf "ratio (writer / ffmpeg): %.2f\n", m["writer"] / m["ffmpeg"]
  }' "$times"
echo "writer program split and cost per frame, each run:"
grep -E "cost per frame|splitting" "$costs" | sed 's/^/  /'
rm -f "$work/writer.mp4" "$work/ffmpeg.mp4"
