#!/usr/bin/env bash
# What clearing a pool file costs: storage_clear_bench (TZRFileClear as the
# file manager called it before, and zero-filled as it calls it now) beside
# the plain tools on the same file system and file size: fallocate
# --zero-range plus a sync of the file (the zero-range operation alone), and
# dd writing zeros over the file with fsync (what zeroing costs where the file
# system has no zero-range operation). Each file is first written over in
# full and synced, as a recording that filled it. Runs on a directory of
# ext4 and one of tmpfs; the extents filefrag shows after each clear tell
# whether the blocks stay allocated and read as zeros without a data write
# ("unwritten"); tmpfs has no extents to show.
#
# Usage: benchmarks/storage/clearfile_vs_fallocate.sh <build dir> [ext4 dir] [tmpfs dir]
# (defaults: fresh directories under /tmp and /dev/shm).
# Environment: SIZE_MIB (default 1024), RUNS (default 3).
set -euo pipefail
build=$(cd "${1:?usage: clearfile_vs_fallocate.sh <build dir> [ext4 dir] [tmpfs dir]}" && pwd)
bench=$build/benchmarks/storage_clear_bench
[[ -x "$bench" ]] || { echo "missing $bench (configure with -DKWEL_BENCHMARKS=ON)" >&2; exit 2; }
size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}
made=()
dir_or_new() {
  if [[ -n "$1" ]]; then
    echo "$1"
  else
    local d
    d=$(mktemp -d "$2/clearbench.XXXXXX")
    echo "$d"
  fi
}
ext4=$(dir_or_new "${2:-}" /tmp)
tmpfs=$(dir_or_new "${3:-}" /dev/shm)
[[ -z "${2:-}" ]] && made+=("$ext4")
[[ -z "${3:-}" ]] && made+=("$tmpfs")
cleanup() { for d in "${made[@]}"; do rm -rf "$d"; done; }
trap cleanup EXIT

millis() { date +%s%N; }
fill() {  # the file written over in full and synced, its cache dropped
  dd if=/dev/urandom of="$1" bs=4M count="$size_mib" conv=fsync status=none
  dd of="$1" oflag=nocache conv=notrunc,fdatasync count=0 status=none
}
extents() {  # how many extents the file has, and how many of them are unwritten
  { filefrag -v "$1" 2>/dev/null || true; } |
    awk '/^ *[0-9]+:/ {n++; if ($0 ~ /unwritten/) u++} END {if (n) printf "%d, %d unwritten", n, u}'
}

for dir in "$ext4" "$tmpfs"; do
  echo "== $(df -T "$dir" | awk 'NR==2 {print $2}') at $dir, ${size_mib} MiB, median of $runs runs"
  "$bench" "$dir" "$size_mib" "$runs"
  f=$dir/plain.bin
  for tool in "fallocate --zero-range" "dd zeros"; do
    times=()
    state=
    for ((i = 0; i < runs; ++i)); do
      rm -f "$f"
      fill "$f"
      t0=$(millis)
      if [[ $tool == fallocate* ]]; then
        if ! fallocate --zero-range --offset 0 --length "${size_mib}MiB" "$f" 2>/dev/null; then
          times=(unsupported)
          break
        fi
        sync "$f"
      else
        dd if=/dev/zero of="$f" bs=4M count="$size_mib" conv=notrunc,fsync status=none
      fi
      times+=($(( ($(millis) - t0) / 1000000 )))
      state=$(extents "$f")
    done
    median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    printf '%-24s %12s ms   extents: %s\n' "$tool" "$median" "${state:--}"
  done
  rm -f "$f"
done
