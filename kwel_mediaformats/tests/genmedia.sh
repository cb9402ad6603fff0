#!/bin/sh
# Generates the sample media of the container and export tests into the
# directory given: elementary streams of H.264 (two picture sizes, and one with
# B-frames), H.265, AV1, AAC (in MPEG-4 and MPEG-2 ADTS) and Opus, one JPEG
# image, and the frame checksums of the video streams. Runs once per test run.
set -eu
out=${1:?usage: genmedia.sh <output directory>}
mkdir -p "$out"
cd "$out"
ff="ffmpeg -nostdin -hide_banner -loglevel error -y"

# 25 fps, one key frame per second, no B-frames: the MP4 carries no
# composition offsets.
x264="-c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 -pix_fmt yuv420p"
$ff -f lavfi -i testsrc=size=320x240:rate=25 -t 6 $x264 -f h264 a.h264
$ff -f lavfi -i testsrc2=size=352x288:rate=25 -t 4 $x264 -f h264 b.h264
cat a.h264 b.h264 > ab.h264
# With B-frames: decode order differs from presentation order. The packet
# times of an MP4 of the same encode give each frame's composition offset
# (lines "pts,dts" in the time base 1/12800, decode order).
$ff -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 \
    -sc_threshold 0 -bf 2 -b_strategy 0 -pix_fmt yuv420p -video_track_timescale 12800 bf.mp4
$ff -i bf.mp4 -c copy -f h264 bf.h264
ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 bf.mp4 > bf.h264.pts
x265="-c:v libx265 -preset ultrafast -x265-params keyint=25:min-keyint=25:scenecut=0:bframes=0:log-level=error"
$ff -f lavfi -i testsrc=size=320x240:rate=25 -t 6 $x265 -pix_fmt yuv420p -f hevc a.h265
$ff -f lavfi -i testsrc2=size=352x288:rate=25 -t 4 $x265 -pix_fmt yuv420p -f hevc b.h265
cat a.h265 b.h265 > ab.h265
# AV1 as low-overhead OBUs, closed GOPs so every second starts with a key frame.
$ff -f lavfi -i testsrc=size=320x240:rate=25 -t 6 -c:v libsvtav1 -preset 12 -g 25 \
    -svtav1-params irefresh-type=2 -pix_fmt yuv420p -f obu a.av1 2>/dev/null
$ff -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 -c:a aac -b:a 64k -f adts a.aac
# The same in MPEG-2 ADTS headers (ID bit set), as some encoders write them.
$ff -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 -c:a aac -b:a 64k -write_mpeg2 1 -f adts a2.aac
# Audio of other codecs, AAC profiles, rates and layouts, as cameras send it:
# Opus in 20 ms packets (Ogg, split by the stream reader), AAC Main and LTP,
# 44.1 kHz mono and 48 kHz 5.1 AAC LC.
$ff -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 -c:a libopus -b:a 32k -frame_duration 20 a.opus
$ff -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 -c:a aac -profile:a aac_main -b:a 64k -f adts main.aac
$ff -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 -c:a aac -profile:a aac_ltp -strict -2 -b:a 64k \
    -f adts ltp.aac
$ff -f lavfi -i sine=frequency=440:sample_rate=44100 -t 6 -ac 1 -c:a aac -b:a 48k -f adts mono44k.aac
$ff -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 -af "aformat=channel_layouts=5.1" -c:a aac -b:a 192k \
    -f adts surround.aac
$ff -f lavfi -i testsrc=size=160x120:rate=1 -frames:v 1 -c:v mjpeg -f image2 image.jpg

# Each picture size separately: ffmpeg scales a stream whose size changes.
for s in a.h264 b.h264 bf.h264 a.h265 b.h265 a.av1; do
  $ff -i "$s" -map 0:v -fps_mode passthrough -f framemd5 "$s.framemd5"
done
