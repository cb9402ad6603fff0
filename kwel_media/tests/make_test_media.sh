#!/bin/sh
# Generates the small media samples of the kwel_media tests into the
# directory given as $1: a few frames of each codec variant as an elementary
# stream, what ffprobe reports about it (.probe), the header trace of its
# first frame (.trace) and, for video, an MP4 copy whose avcC/hvcC/av1C box
# the tests compare with their own records.
set -eu

out=${1:?usage: make_test_media.sh <output dir>}
mkdir -p "$out"
cd "$out"

ff() { ffmpeg -nostdin -hide_banner -v error -y "$@"; }

video() {  # name rate encoder-options... ; extension from the name's codec
  name=$1 rate=$2
  shift 2
  case $name in
    h264*) ext=h264 fmt=h264 ;;
    h265*) ext=h265 fmt=hevc ;;
    av1*) ext=obu fmt=obu ;;
  esac
  ff -f lavfi -i "testsrc=size=320x240:rate=$rate" -frames:v 3 "$@" -f $fmt "$name.$ext"
  ffprobe -v error -select_streams v:0 -show_entries stream=width,height,r_frame_rate -of default=nw=1 \
    "$name.$ext" > "$name.probe"
  ffmpeg -nostdin -hide_banner -v info -i "$name.$ext" -c copy -frames:v 1 -bsf:v trace_headers -f null - \
    2> "$name.trace"
  ff -r "$rate" -i "$name.$ext" -c copy "$name.mp4"
}

audio() {  # name rate channels
  ff -f lavfi -i "sine=frequency=440:sample_rate=$2" -ac "$3" -t 0.2 -c:a aac -f adts "$1.aac"
  ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels -of default=nw=1 \
    "$1.aac" > "$1.probe"
}

x264() { echo -c:v libx264 -pix_fmt yuv420p -x264-params log-level=error:keyint=3 "$@"; }
x265() { echo -c:v libx265 -x265-params log-level=error "$@"; }
aom() { echo -c:v libaom-av1 -cpu-used 8 -aom-params timing-info=constant "$@"; }

# shellcheck disable=SC2046
video h264_baseline_p25 25 $(x264 -profile:v baseline)
video h264_high_p30000 30000/1001 $(x264 -profile:v high)
video h264_high_i25 25 $(x264 -profile:v high -flags +ildct+ilme -x264opts interlaced=1)
video h264_main_i30000 30000/1001 $(x264 -profile:v main -flags +ildct+ilme -x264opts interlaced=1)
video h264_hrd_p25 25 $(x264 -profile:v high) -x264opts nal-hrd=vbr:vbv-bufsize=500:vbv-maxrate=500
video h265_main 25 $(x265 -pix_fmt yuv420p)
video h265_hrd 25 -c:v libx265 -pix_fmt yuv420p -x265-params log-level=error:hrd=1:vbv-bufsize=500:vbv-maxrate=500
video h265_main10 30000/1001 $(x265 -pix_fmt yuv420p10le)
video av1_8bit 25 $(aom -pix_fmt yuv420p)
video av1_10bit 30000/1001 $(aom -pix_fmt yuv420p10le)
# Hidden frames and show-existing frames, with the trace of every frame header.
ff -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 10 -c:v libsvtav1 -preset 12 -f obu av1_gop.obu 2> /dev/null
ffmpeg -nostdin -hide_banner -v info -i av1_gop.obu -c copy -bsf:v trace_headers -f null - 2> av1_gop.trace
audio aac_48k_stereo 48000 2
audio aac_44k_mono 44100 1
# About 8 frames with B-frames, x265's default weighted prediction and WPP
# entry points, with the header trace of every unit: one 8-bit stream
# carrying many kinds of SEI message (HRD timing, MD5 picture hashes, HDR
# metadata) and one 10-bit stream with checksum picture hashes.
sei_video() {  # name pixel-format x265-params
  ff -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 8 -c:v libx265 -pix_fmt "$2" \
    -x265-params "log-level=error:bframes=2:$3" -f hevc "$1.h265"
  ffmpeg -nostdin -hide_banner -v info -i "$1.h265" -c copy -bsf:v trace_headers -f null - 2> "$1.trace"
}
sei_video h265_sei yuv420p \
  "hrd=1:vbv-bufsize=500:vbv-maxrate=500:hash=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400:atc-sei=18:repeat-headers=1"
sei_video h265_sei10 yuv420p10le "hash=3"
# A baseline JPEG of an odd size, for reading the picture size of snapshots.
ff -f lavfi -i testsrc=size=322x178 -frames:v 1 -c:v mjpeg -f image2 still_322x178.jpg
touch complete
