#!/usr/bin/env bash
# An hour of two-channel Ogg Opus made from 16 kHz audio, processed whole by each program given, twice
# each, from a copy of a working directory: wall time and peak memory of each run.
#
# Usage: bench/audio/opus_hour.sh WORKDIR PROGRAM...
#   WORKDIR  a folder holding a configuration pointed at models (scripts/sample.sh leaves one in
#            ~/.cache/veltrosan/sample/work); it is copied, never changed.
# Needs sox and opusenc (Debian: sox, opus-tools) and the sample call scripts/setup.sh writes. The hour
# is written once into ${BENCH_DIR:-/tmp/veltrosan_bench_opus} (about 260 MB with its source).
set -euo pipefail

[ $# -ge 2 ] || { sed -n '2,9p' "$0" >&2; exit 2; }
workdir=$1
shift
data=${BENCH_DIR:-/tmp/veltrosan_bench_opus}
sample=${XDG_CACHE_HOME:-$HOME/.cache}/veltrosan/sample/L01_A1234_C5678_2024-01-15.wav
mkdir -p "$data"
if [ ! -e "$data/hour.opus" ]; then
    sox "$sample" -r 16000 -c 2 "$data/call16.wav"
    sox "$data/call16.wav" "$data/hour16.wav" repeat 121 trim 0 3600
    opusenc --quiet "$data/hour16.wav" "$data/hour.opus.part"
    mv "$data/hour.opus.part" "$data/hour.opus"
fi

printf '%-40s %4s %8s %8s %6s %10s\n' program run 'wall s' 'peak MB' rate seconds
for program in "$@"; do
    for run in 1 2; do
        scratch=$(mktemp -d)
        cp -r "$workdir" "$scratch/work"
        mkdir "$scratch/in" "$scratch/out"
        ln -s "$data/hour.opus" "$scratch/in/L01_A1234_C5678_2024-01-15.opus"
        (cd "$scratch/work" && /usr/bin/time -f '%e %M' -o "$scratch/time" "$program" "$scratch/in" "$scratch/out" \
            >"$scratch/log" 2>&1) || { echo "$program failed: see $scratch/log" >&2; exit 1; }
        read -r wall kib <"$scratch/time"
        origin=$(/usr/bin/python3 -c 'import glob, json, sys
o = json.load(open(glob.glob(sys.argv[1] + "/*.bvx")[0]))["origin"]
print(o["samplerateorig"], o["durationorig"])' "$scratch/out")
        printf '%-40s %4s %8s %8s %6s %10s\n' "$program" "$run" "$wall" "$((kib / 1024))" $origin
        rm -rf "$scratch"
    done
done
