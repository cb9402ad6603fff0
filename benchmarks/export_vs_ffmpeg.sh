#!/bin/sh
# Times vdk_tzrexport exporting a 10-minute 1080p H.264 recording to MP4
# against ffmpeg remuxing the same elementary stream with -c copy, in the
# same run, and prints both times and their ratio.
#
# Usage: benchmarks/export_vs_ffmpeg.sh <build dir> [work dir]
# The build dir must hold vdk_tzrexport/vdk_tzrexport and
# vdk_tzrexport/tzrexport_mktzr (built with testing on). The generated media
# goes to the work dir (default: a fresh temporary directory, removed at the
# end), never into the source tree.
set -eu
build=${1:?usage: export_vs_ffmpeg.sh <build dir> [work dir]}
tool=$build/vdk_tzrexport/vdk_tzrexport
mktzr=$build/vdk_tzrexport/tzrexport_mktzr
for f in "$tool" "$mktzr"; do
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
  $ff -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 600 -c:v libx264 -preset ultrafast -g 25 \
      -bf 0 -pix_fmt yuv420p -b:v 4M -f h264 "$stream"
fi
rm -f "$work"/rec_*.tzr "$work"/out_*.mp4 "$work"/copy.mp4
"$mktzr" h264 "$stream" - 25 "$work" rec > /dev/null

now() { date +%s.%N; }
# Both inputs are read once beforehand so that both runs read from the page cache.
cat "$stream" "$work"/rec_0.tzr > /dev/null

t0=$(now)
"$tool" -s "$work/rec_0.tzr" -d "$work/out" > /dev/null
t1=$(now)
$ff -f h264 -framerate 25 -i "$stream" -c copy "$work/copy.mp4"
t2=$(now)

ls -l "$stream" "$work"/rec_0.tzr "$work"/out_0.mp4 "$work"/copy.mp4 | awk '{print "  " $5 "\t" $NF}'
echo "$t0 $t1 $t2" | awk '{
  e = $2 - $1; c = $3 - $2;
  printf "vdk_tzrexport: %.3f s\nffmpeg -c copy: %.3f s\nratio (export / ffmpeg): %.2f\n", e, c, e / c }'
