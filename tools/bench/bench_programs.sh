#!/usr/bin/env bash
# Whole-program benchmark: wall time and peak memory of the encoder and decoder programs
# on natural 64-frame clips (CIF and 720p, 4:2:0 and 4:2:2, and 1080p 4:2:0 scaled from the
# 720p clip), beside x264 -preset ultrafast and veryfast and ffmpeg's H.264 decoder at the
# same stream size, on one core, on two and on all cores; then the codec's thread scaling on
# a 320-frame 720p clip, and optionally the speed-up over an older commit. Prints Markdown
# tables on stdout, progress on stderr.
#
# Usage: tools/bench/bench_programs.sh [build-dir]   (default build/release, configured and built)
# Environment:
#   RUNS=5            timed runs of each program; the two sides alternate, medians are printed
#   RATE=0.25         bits per luma pixel per frame
#   CLIP=boats        which natural clip of the corpus (boats, moss, forest)
#   CORPUS_SCRIPT     the corpus maker (default ../shared/corpus/make_corpus.sh beside the checkout,
#                     or beside the main checkout when this one is a git worktree)
#   CORPUS_DIR        where it keeps the clips (default its own)
#   BASELINE=<commit> also build that commit under build/baseline and time it on the one-core cases
#   SCALING=0         leave out the thread-scaling table
#   HD1080=0          leave out the 1080p clip
# Without ffmpeg (or when the corpus cannot be made) the clips come from tools/make_sample
# and the peer columns are left empty.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
runs=${RUNS:-5}
rate=${RATE:-0.25}
clip=${CLIP:-boats}
if [ -n "${CORPUS_SCRIPT:-}" ]; then
    corpus_script=$CORPUS_SCRIPT
else
    # A worktree sits elsewhere than the checkout whose ../shared holds the corpus maker;
    # git's common directory leads back to that checkout.
    corpus_script=$root/../shared/corpus/make_corpus.sh
    common=$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
    if [ ! -f "$corpus_script" ] && [ -n "$common" ] && [ -f "$(dirname "$common")/../shared/corpus/make_corpus.sh" ]; then
        corpus_script=$(cd "$(dirname "$common")/../shared/corpus" && pwd)/make_corpus.sh
    fi
fi
baseline=${BASELINE:-}
scaling=${SCALING:-1}
hd1080=${HD1080:-1}
frames=64
fps=25
all_threads=$(nproc)

say() { echo "bench_programs: $*" >&2; }

# ---------------------------------------------------------------------------------------------
# Builds

build_programs() {  # build_programs <source> <build dir> [cmake options...]
    local source=$1 dir=$2
    shift 2
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    fi
    cmake --build "$dir" -j"$all_threads" --target enc420 dec420 enc422 dec422 >/dev/null
}

say "building $build"
build_programs "$root" "$build"
cmake --build "$build" -j"$all_threads" --target make_sample time_program >/dev/null
timer=$build/tools/bench/time_program

if [ -n "$baseline" ]; then
    base_commit=$(git -C "$root" rev-parse --verify "$baseline^{commit}")
    base_src=$root/build/baseline-src
    base_build=$root/build/baseline
    if [ "$(cat "$base_src/.commit" 2>/dev/null || true)" != "$base_commit" ]; then
        say "unpacking $baseline into $base_src"
        rm -rf "$base_src" "$base_build"
        mkdir -p "$base_src"
        git -C "$root" archive "$base_commit" | tar -x -C "$base_src"
        echo "$base_commit" >"$base_src/.commit"
    fi
    say "building $baseline in $base_build"
    build_programs "$base_src" "$base_build" -DCODEC_BUILD_TESTS=OFF -DCODEC_BUILD_BENCHMARKS=OFF
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---------------------------------------------------------------------------------------------
# Measuring

# measure <one|two|all> program [arguments...]: one run, pinned to core 0 for "one" and to
# cores 0 and 1 for "two"; sets seconds and peak_kb.
measure() {
    local pin=()
    [ "$1" = one ] && pin=(taskset -c 0)
    [ "$1" = two ] && pin=(taskset -c '0,1')
    shift
    if ! "${pin[@]}" "$timer" "$@" >/dev/null 2>"$work/time"; then
        say "failed: $*"
        cat "$work/time" >&2
        exit 1
    fi
    read -r _ seconds _ peak_kb _ < <(tail -n 1 "$work/time")
}

median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# alternate <one|two|all>: runs the command lines in the arrays first, second and third in
# turn, RUNS times each (second and third may be empty); sets first_s/second_s/third_s
# (median seconds) and first_kb/second_kb (largest peak).
alternate() {
    local cores=$1 i
    local -a a_times=() b_times=() c_times=()
    first_kb=0 second_kb=0 second_s='' third_s=''
    for ((i = 0; i < runs; ++i)); do
        measure "$cores" "${first[@]}"
        a_times+=("$seconds")
        if ((peak_kb > first_kb)); then first_kb=$peak_kb; fi
        if ((${#second[@]})); then
            measure "$cores" "${second[@]}"
            b_times+=("$seconds")
            if ((peak_kb > second_kb)); then second_kb=$peak_kb; fi
        fi
        if ((${#third[@]})); then
            measure "$cores" "${third[@]}"
            c_times+=("$seconds")
        fi
    done
    first_s=$(median "${a_times[@]}")
    if ((${#b_times[@]})); then second_s=$(median "${b_times[@]}"); fi
    if ((${#c_times[@]})); then third_s=$(median "${c_times[@]}"); fi
}

calc() { awk "BEGIN { $1 }"; }
mib() { calc "printf \"%.1f\", $1 / 1024"; }
ratio() { [ -n "$1" ] && [ -n "$2" ] && calc "printf \"%.2f\", $1 / $2" || echo "–"; }
fps_of() { [ -n "$2" ] && calc "printf \"%.1f\", $1 / $2" || echo "–"; }
secs() { [ -n "$1" ] && calc "printf \"%.3f\", $1" || echo "–"; }
timing() { [ -n "$2" ] && echo "$(secs "$2") ($(fps_of "$1" "$2"))" || echo "–"; }  # timing <frames> <seconds>

# accepts_threads <build dir>: whether its programs take a leading "--threads N"
accepts_threads() {
    rm -f "$work/probe.bin" "$work/probe.yuv"
    "$1/enc420" --threads 1 "$work/probe_in.yuv" "$work/probe.bin" 32 32 1 "$rate" >/dev/null 2>&1 || return 1
    [ -s "$work/probe.bin" ] || return 1
    "$1/dec420" --threads 1 "$work/probe.bin" "$work/probe.yuv" "$rate" >/dev/null 2>&1 || return 1
    [ "$(stat -c %s "$work/probe.yuv" 2>/dev/null || echo 0)" -eq $((32 * 32 * 16 * 3 / 2)) ]
}
"$build/tools/make_sample" "$work/probe_in.yuv" 32 32 16 420 >/dev/null
threads_flag=no
accepts_threads "$build" && threads_flag=yes
base_threads_flag=no
[ -n "$baseline" ] && accepts_threads "$base_build" && base_threads_flag=yes

# ---------------------------------------------------------------------------------------------
# Clips and peers

peers=no
if command -v ffmpeg >/dev/null && [[ $(ffmpeg -hide_banner -encoders 2>/dev/null) == *" libx264 "* ]] &&
    [[ $(ffmpeg -hide_banner -decoders 2>/dev/null) == *" h264 "* ]]; then
    peers=yes
    ffmpeg_path=$(command -v ffmpeg)
fi

corpus_dir=
if ! command -v ffmpeg >/dev/null; then
    say "clips: generated by tools/make_sample (no ffmpeg to make the corpus)"
elif [ ! -f "$corpus_script" ]; then
    say "clips: generated by tools/make_sample (no corpus maker at $corpus_script; set CORPUS_SCRIPT)"
else
    corpus_dir=${CORPUS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/codec-corpus}
    say "clips: the corpus made by $corpus_script in $corpus_dir"
    if ! CORPUS_DIR=$corpus_dir FRAMES=$frames bash "$corpus_script" >&2; then
        say "the corpus could not be made; using generated clips"
        corpus_dir=
    fi
fi

clip_path() {  # clip_path <width> <height> <420|422>: the 64-frame clip, made if needed
    if [ -n "$corpus_dir" ] && [ "$1" = 1920 ]; then
        # 1080p: the 720p clip scaled up with ffmpeg's exact Lanczos
        local path=$work/${clip}_${1}x${2}_${3}.yuv
        [ -f "$path" ] || ffmpeg -hide_banner -nostdin -v error -y -f rawvideo -pix_fmt "yuv$3p" -s 1280x720 \
            -i "$corpus_dir/${clip}_1280x720_${3}.yuv" -vf "scale=$1:$2:flags=lanczos+accurate_rnd+bitexact" \
            -f rawvideo "$path"
        echo "$path"
    elif [ -n "$corpus_dir" ]; then
        echo "$corpus_dir/${clip}_${1}x${2}_${3}.yuv"
    else
        local path=$work/sample_${1}x${2}_${3}.yuv
        [ -f "$path" ] || "$build/tools/make_sample" "$path" "$2" "$1" "$frames" "$3" >/dev/null
        echo "$path"
    fi
}
clip_name=$([ -n "$corpus_dir" ] && echo "$clip (natural)" || echo "generated by tools/make_sample")

case_name() { echo "${1}x${2} ${3:0:1}:${3:1:1}:${3:2:1}"; }
frame_bytes() { calc "print $1 * $2 * ($3 == 420 ? 1.5 : 2)"; }

# GOP volume: the floats of one 16-frame GOP at the size padded to a multiple of 16
pad16() { echo $((($1 + 15) / 16 * 16)); }
volume_mib() {  # volume_mib <width> <height> <420|422>
    local ch=$(($3 == 420 ? $2 / 2 : $2))
    local samples=$(($(pad16 "$2") * $(pad16 "$1") + 2 * $(pad16 $ch) * $(pad16 $(($1 / 2)))))
    calc "printf \"%.1f\", $samples * 16 * 4 / 1048576"
}

peer_threads_of() {  # peer_threads_of <one|two|all>: the peers' -threads option
    case $1 in
    one) echo "-threads 1" ;;
    two) echo "-threads 2" ;;
    esac
}

# x264_command <raw> <w> <h> <420|422> <bits/s> <one|two|all> <out> [preset]: sets x264
x264_command() {
    local threads
    read -r -a threads <<<"$(peer_threads_of "$6")"
    x264=("$ffmpeg_path" -hide_banner -nostdin -v error -y -f rawvideo -pix_fmt "yuv$4p" -s "$2x$3" -r "$fps"
        -i "$1" -c:v libx264 -preset "${8:-ultrafast}" "${threads[@]}" -b:v "$5" -maxrate "$5" -bufsize "$5"
        -f h264 "$7")
}

# x264_calibrate <raw> <w> <h> <420|422> <one|two|all> <target bytes> <out> <preset>: starts
# at the codec's bit rate and corrects -b:v until the stream is within 2 % of the target;
# after four tries keeps the closest. Sets x264 and x264_bps and leaves its stream; the runs
# also warm the caches.
x264_calibrate() {
    local try size miss best_bps=0 best_miss=2
    x264_bps=$(calc "printf \"%d\", $rate * $2 * $3 * $fps")
    for ((try = 0; try < 4; ++try)); do
        x264_command "$1" "$2" "$3" "$4" "$x264_bps" "$5" "$7" "$8"
        measure "$5" "${x264[@]}"
        size=$(stat -c %s "$7")
        miss=$(calc "d = $size / $6 - 1; print d < 0 ? -d : d")
        calc "exit !($miss < 0.02)" && return 0
        if calc "exit !($miss < $best_miss)"; then best_bps=$x264_bps best_miss=$miss; fi
        x264_bps=$(calc "printf \"%d\", $x264_bps * $6 / $size")
    done
    x264_bps=$best_bps
    x264_command "$1" "$2" "$3" "$4" "$x264_bps" "$5" "$7" "$8"
    measure "$5" "${x264[@]}"
}

# ---------------------------------------------------------------------------------------------
# Against the peers, one core and all cores

say "this build takes --threads: $threads_flag"
first=() second=() third=()
declare -A table memory
cases=("352 288 420" "352 288 422" "1280 720 420" "1280 720 422")
[ "$hd1080" = 1 ] && [ -n "$corpus_dir" ] && cases+=("1920 1080 420")
core_counts=(one all)
[ "$threads_flag" = yes ] && ((all_threads >= 2)) && core_counts=(one two all)
for cores in "${core_counts[@]}"; do
    ours_threads=()
    [ "$cores" = one ] && [ "$threads_flag" = yes ] && ours_threads=(--threads 1)
    [ "$cores" = two ] && ours_threads=(--threads 2)
    read -r -a peer_threads <<<"$(peer_threads_of "$cores")"
    for c in "${cases[@]}"; do
        read -r w h v <<<"$c"
        raw=$(clip_path "$w" "$h" "$v")
        say "$cores core$([ "$cores" = all ] && echo s): $(case_name "$w" "$h" "$v")"
        first=("$build/enc$v" "${ours_threads[@]}" "$raw" "$work/ours.bin" "$h" "$w" $((frames / 16)) "$rate")
        measure "$cores" "${first[@]}"
        ours_bytes=$(stat -c %s "$work/ours.bin")
        second=() third=()
        peer_bytes="" slow_bytes=""
        if [ "$peers" = yes ]; then
            x264_calibrate "$raw" "$w" "$h" "$v" "$cores" "$ours_bytes" "$work/peer.264" ultrafast
            second=("${x264[@]}")
            peer_bytes=$(stat -c %s "$work/peer.264")
            say "x264 ultrafast -b:v $x264_bps gave $peer_bytes bytes, this codec $ours_bytes"
            x264_calibrate "$raw" "$w" "$h" "$v" "$cores" "$ours_bytes" "$work/slow.264" veryfast
            third=("${x264[@]}")
            slow_bytes=$(stat -c %s "$work/slow.264")
            say "x264 veryfast -b:v $x264_bps gave $slow_bytes bytes"
        fi
        alternate "$cores"
        enc_s=$first_s enc_kb=$first_kb peer_enc_s=$second_s peer_enc_kb=$second_kb slow_enc_s=$third_s

        first=("$build/dec$v" "${ours_threads[@]}" "$work/ours.bin" /dev/null "$rate")
        second=() third=()
        [ "$peers" = yes ] && second=("$ffmpeg_path" -hide_banner -nostdin -v error "${peer_threads[@]}"
            -i "$work/peer.264" -f rawvideo -y /dev/null)
        alternate "$cores"
        dec_s=$first_s dec_kb=$first_kb peer_dec_s=$second_s peer_dec_kb=$second_kb

        key="$cores $w $h $v"
        table[$key]=$(printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |' \
            "$(case_name "$w" "$h" "$v")" "$ours_bytes" "${peer_bytes:-–} / ${slow_bytes:-–}" \
            "$(timing $frames "$enc_s")" "$(timing $frames "$peer_enc_s")" "$(ratio "$peer_enc_s" "$enc_s")" \
            "$(timing $frames "$slow_enc_s")" "$(ratio "$slow_enc_s" "$enc_s")" \
            "$(timing $frames "$dec_s")" "$(timing $frames "$peer_dec_s")" "$(ratio "$peer_dec_s" "$dec_s")")
        memory[$key]="$enc_kb $dec_kb ${peer_enc_kb:-0} ${peer_dec_kb:-0}"
        third=()
    done
done

# ---------------------------------------------------------------------------------------------
# Thread scaling on 20 GOPs of 720p

declare -A scale_enc scale_dec
thread_counts=()
if [ "$scaling" = 1 ] && [ "$threads_flag" = yes ]; then
    for n in 1 2 4 8 "$all_threads"; do
        if ((n <= all_threads)) && [[ " ${thread_counts[*]} " != *" $n "* ]]; then thread_counts+=("$n"); fi
    done
    long_frames=320
    source=$(clip_path 1280 720 420)
    long=$work/long_1280x720_420.yuv
    bytes=$(frame_bytes 1280 720 420)
    say "making a $long_frames-frame clip from $source, played forwards and backwards"
    : >"$long"
    for ((i = 0; i < long_frames; ++i)); do
        m=$((i % (2 * (frames - 1))))
        k=$((m < frames ? m : 2 * (frames - 1) - m))
        dd if="$source" bs="$bytes" skip="$k" count=1 status=none >>"$long"
    done
    "$build/enc420" --threads 1 "$long" "$work/long.bin" 720 1280 $((long_frames / 16)) "$rate" >/dev/null
    declare -A enc_times dec_times
    for ((r = 0; r < runs; ++r)); do
        for n in "${thread_counts[@]}"; do
            say "scaling: run $((r + 1)) of $runs, $n threads"
            measure all "$build/enc420" --threads "$n" "$long" "$work/long.bin" 720 1280 $((long_frames / 16)) "$rate"
            enc_times[$n]+=" $seconds"
            measure all "$build/dec420" --threads "$n" "$work/long.bin" /dev/null "$rate"
            dec_times[$n]+=" $seconds"
        done
    done
    for n in "${thread_counts[@]}"; do
        # shellcheck disable=SC2086
        scale_enc[$n]=$(median ${enc_times[$n]})
        # shellcheck disable=SC2086
        scale_dec[$n]=$(median ${dec_times[$n]})
    done
fi

# ---------------------------------------------------------------------------------------------
# Against the baseline, one core

declare -A base_rows
if [ -n "$baseline" ]; then
    ours_threads=()
    [ "$threads_flag" = yes ] && ours_threads=(--threads 1)
    base_threads=()
    [ "$base_threads_flag" = yes ] && base_threads=(--threads 1)
    for c in "${cases[@]}"; do
        read -r w h v <<<"$c"
        raw=$(clip_path "$w" "$h" "$v")
        say "against $baseline: $(case_name "$w" "$h" "$v")"
        first=("$build/enc$v" "${ours_threads[@]}" "$raw" "$work/ours.bin" "$h" "$w" $((frames / 16)) "$rate")
        second=("$base_build/enc$v" "${base_threads[@]}" "$raw" "$work/base.bin" "$h" "$w" $((frames / 16)) "$rate")
        alternate one
        enc_s=$first_s base_enc_s=$second_s
        same=$(cmp -s "$work/ours.bin" "$work/base.bin" && echo yes || echo no)
        first=("$build/dec$v" "${ours_threads[@]}" "$work/ours.bin" /dev/null "$rate")
        second=("$base_build/dec$v" "${base_threads[@]}" "$work/base.bin" /dev/null "$rate")
        alternate one
        base_rows[$c]=$(printf '| %s | %s | %s | %s | %s | %s | %s | %s |' "$(case_name "$w" "$h" "$v")" \
            "$(secs "$enc_s")" "$(secs "$base_enc_s")" "$(ratio "$base_enc_s" "$enc_s")" \
            "$(secs "$first_s")" "$(secs "$second_s")" "$(ratio "$second_s" "$first_s")" "$same")
    done
fi

# ---------------------------------------------------------------------------------------------
# Tables

commit=$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)
cpu=$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
echo "### Whole-program speed"
echo
echo "Commit $commit on ${cpu:-an unknown CPU}, $all_threads cores. Clip: $clip_name, $frames frames," \
    "rate $rate bits per luma pixel per frame ($fps fps). Wall time of the whole process, median of $runs" \
    "alternating runs; fps in brackets; ratio = peer time / ours (> 1: this codec is faster)."
if [ "$peers" = yes ]; then
    echo "Peers: $(ffmpeg -hide_banner -version | head -n 1 | cut -d' ' -f1-3), x264 (libx264) -preset ultrafast" \
        "and veryfast (-b:v = -maxrate = -bufsize, each corrected until its stream is within 2 % of ours)," \
        "ffmpeg's h264 decoder on the ultrafast stream."
else
    echo "Peers: not run (no ffmpeg with libx264)."
fi
for cores in "${core_counts[@]}"; do
    echo
    if [ "$cores" = one ]; then
        ours_note="without --threads, which it does not take"
        [ "$threads_flag" = yes ] && ours_note="--threads 1"
        echo "One core (taskset -c 0; this codec $ours_note, the peers -threads 1):"
    elif [ "$cores" = two ]; then
        echo "Two cores (taskset -c 0,1; this codec --threads 2, the peers -threads 2):"
    else
        echo "All cores (every program with its default threads):"
    fi
    echo
    echo "| Clip | Bytes | x264 bytes (ultrafast / veryfast) | Encode s | ultrafast s | ultrafast / ours |" \
        "veryfast s | veryfast / ours | Decode s | ffmpeg s | ffmpeg / ours |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for c in "${cases[@]}"; do
        read -r w h v <<<"$c"
        echo "${table[$cores $w $h $v]}"
    done
done

echo
echo "### Peak memory (MiB)"
echo
echo "Resident peak of the whole process, beside the GOP volume (the floats of one 16-frame GOP" \
    "at the size padded to a multiple of 16), which both programs hold."
echo
echo "| Clip | GOP volume | Encode, 1 thread | Encode, all | Decode, 1 thread | Decode, all | x264, 1 / all | ffmpeg, 1 / all |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for c in "${cases[@]}"; do
    read -r w h v <<<"$c"
    read -r e1 d1 pe1 pd1 <<<"${memory[one $w $h $v]}"
    read -r ea da pea pda <<<"${memory[all $w $h $v]}"
    peer_enc="–" peer_dec="–"
    [ "$peers" = yes ] && peer_enc="$(mib "$pe1") / $(mib "$pea")" && peer_dec="$(mib "$pd1") / $(mib "$pda")"
    echo "| $(case_name "$w" "$h" "$v") | $(volume_mib "$w" "$h" "$v") | $(mib "$e1") | $(mib "$ea") | $(mib "$d1") | $(mib "$da") |" \
        "$peer_enc | $peer_dec |"
done

echo
echo "### Thread scaling"
echo
if ((${#thread_counts[@]})); then
    echo "1280x720 4:2:0, 320 frames (the $frames-frame clip forwards and backwards), 20 GOPs, rate $rate;" \
        "median of $runs runs, all thread counts in turn."
    echo
    echo "| Threads | Encode s | Encode fps | Speed-up | Decode s | Decode fps | Speed-up |"
    echo "|---:|---:|---:|---:|---:|---:|---:|"
    for n in "${thread_counts[@]}"; do
        echo "| $n | $(secs "${scale_enc[$n]}") | $(fps_of 320 "${scale_enc[$n]}") | $(ratio "${scale_enc[1]}" "${scale_enc[$n]}") |" \
            "$(secs "${scale_dec[$n]}") | $(fps_of 320 "${scale_dec[$n]}") | $(ratio "${scale_dec[1]}" "${scale_dec[$n]}") |"
    done
elif [ "$threads_flag" = no ]; then
    echo "Skipped: the programs do not take --threads."
else
    echo "Skipped (SCALING=0)."
fi

if [ -n "$baseline" ]; then
    echo
    echo "### Against $baseline ($(git -C "$root" log -1 --format='%h %s' "$base_commit"))"
    echo
    echo "One core, the same clips; speed-up = $baseline time / this commit's time."
    echo
    echo "| Clip | Encode s | $baseline s | Speed-up | Decode s | $baseline s | Speed-up | Same stream |"
    echo "|---|---:|---:|---:|---:|---:|---:|---|"
    for c in "${cases[@]}"; do
        echo "${base_rows[$c]}"
    done
fi
