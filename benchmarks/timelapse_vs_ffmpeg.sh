#!/bin/bash
# Times the recorder's timelapse transcoding of a 10-minute 1080p25 H.264
# recording (one key frame per second) in 2-second chunks, through the
# segment transcoder with one H.264 output 640 wide and the feed step of the
# transcoding thread, against the FFmpeg test peer running as its own
# process; beside it, in the same run, ffmpeg decodes exactly the key frames
# the timelapse took, scales them to 640 with the same flags and encodes
# them with libx264 (zero latency) at the same bitrate and GOP, on one
# thread as the peer does. Prints the wall time, the CPU time of the client
# and of the peer (and of ffmpeg), the per-segment p50/p95, the frame counts
# and the ratios.
#
# Usage: benchmarks/timelapse_vs_ffmpeg.sh <build dir> [work dir]
# The build dir must hold benchmarks/timelapse_bench (KWEL_BENCHMARKS and
# testing on) and kwel_avcodec/kwel_transcode_peer. Media go to the work dir
# (default: a fresh temporary directory, removed at the end); a work dir that
# already holds the stream reuses it.
set -eu
build=${1:?usage: timelapse_vs_ffmpeg.sh <build dir> [work dir]}
driver=$build/benchmarks/timelapse_bench
peer=$build/kwel_avcodec/kwel_transcode_peer
for f in "$driver" "$peer"; do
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
bitrate=500000
gop=30

stream=$work/stream.h264
if [ ! -s "$stream" ]; then
  echo "generating 10 minutes of 1080p25 H.264 ..."
  # Four encoder threads: the machine is shared.
  $ff -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 600 -c:v libx264 -threads 4 -preset ultrafast -g 25 \
      -keyint_min 25 -sc_threshold 0 -bf 0 -pix_fmt yuv420p -b:v 4M -f h264 "$stream"
fi
cat "$stream" > /dev/null

now() { date +%s%N; }
# CPU time (user + system) of a process in ms, from /proc.
proc_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ print int(($14 + $15) * 1000 / hz) }' "/proc/$1/stat"
}

sock=$work/peer.sock
rm -f "$sock"
"$peer" --socket "$sock" --mode ffmpeg > "$work/peer.out" 2> "$work/peer.err" &
peer_pid=$!
for _ in $(seq 100); do grep -q ready "$work/peer.out" 2> /dev/null && break; sleep 0.1; done
grep -q ready "$work/peer.out" || { echo "the peer did not start" >&2; cat "$work/peer.err" >&2; exit 1; }
peer_cpu0=$(proc_cpu $peer_pid)
t0=$(now)
result=$("$driver" "$stream" "unix://$sock" "$work" "$work/fed.h264" $bitrate $gop 2> "$work/driver.err")
t1=$(now)
peer_cpu=$(( $(proc_cpu $peer_pid) - peer_cpu0 ))
kill -TERM $peer_pid
wait $peer_pid || true
rm -f "$work"/chunk_*.tzr

# ffmpeg on exactly the fed key frames, timed with the CPU of the child.
times > "$work/cpu0.txt"
f0=$(now)
$ff -threads 1 -f h264 -i "$work/fed.h264" -vf scale=640:-2:flags=bicubic -c:v libx264 -threads 1 -preset fast \
    -profile:v main -tune zerolatency -b:v $bitrate -g $gop -bf 0 -f h264 "$work/ffmpeg.h264"
f1=$(now)
times > "$work/cpu1.txt"
ff_cpu=$(awk 'FNR == 2 { split($1, u, "m"); split($2, s, "m"); t = (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000
                        if (FILENAME ~ /cpu0/) a = t; else b = t }
             END { printf "%d", b - a + 0.5 }' "$work/cpu0.txt" "$work/cpu1.txt")
ff_frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 \
            "$work/ffmpeg.h264")
fed_frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 \
             "$work/fed.h264")

echo "driver: $result"
val() { echo "$result" | tr ' ' '\n' | awk -F= -v k="$1" '$1 == k { print $2 }'; }
# The driver's own wall time covers the transcoding only, not the writing
# of the chunk files before it.
wall=$(val wall_ms)
client_cpu=$(val cpu_ms)
ff_wall=$(( (f1 - f0) / 1000000 ))
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "  %-44s %7s %7s\n" "" "wall" "cpu"
printf "  %-44s %7s %7d   (client %s, peer %d; driver run with chunk writing %d ms)\n" \
  "timelapse transcoder + FFmpeg peer" "$wall" $(( client_cpu + peer_cpu )) "$client_cpu" "$peer_cpu" \
  $(( (t1 - t0) / 1000000 ))
printf "  %-44s %7d %7d\n" "ffmpeg decode + scale + libx264" "$ff_wall" "$ff_cpu"
echo "per segment: p50 $(val p50_ms) ms, p95 $(val p95_ms) ms over $(val segments) segments"
echo "frames: fed $(val frames_fed) (file: $fed_frames), encoded by the peer $(val frames_encoded), GOPs $(val gops);" \
     "ffmpeg encoded $ff_frames"
awk -v a="$wall" -v b="$ff_wall" -v c=$(( client_cpu + peer_cpu )) -v d="$ff_cpu" \
  'BEGIN { if (b > 0 && d > 0) printf "ratio to ffmpeg (wall, cpu): %.2f  %.2f\n", a / b, c / d }'
rm -f "$work/cpu0.txt" "$work/cpu1.txt"
