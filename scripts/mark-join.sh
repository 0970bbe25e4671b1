#!/usr/bin/env bash
# Joins the chunk outputs of `markwelder --range` into the two outputs a job
# of the whole film writes.
#
#   scripts/mark-join.sh INPUT OUTPUT CHUNK...
#
# INPUT is the film the chunks were marked from, OUTPUT the name a whole job
# would have been given (dir/film.mp4: dir/film_0.mp4 and dir/film_1.mp4 are
# written), each CHUNK the output name one chunk job was given, in the order
# of their frames (work/chunk_0000.nut: work/chunk_0000_0.nut and
# work/chunk_0000_1.nut are read). The chunks should be NUT files, which keep
# the film's time stamps exactly.
#
# For each symbol, ffmpeg's concat demuxer copies the chunks' video in order;
# each chunk is given the exact length up to the next chunk's start, so that
# every frame keeps the time stamp it has in the film. Audio, subtitles and
# cover pictures are copied once from INPUT (not from the chunks), with the
# container and stream metadata and the chapters, streams in INPUT's order;
# both outputs get one creation time. The outputs are written under
# temporary names and renamed only when both are complete and hold as many
# video frames as INPUT: a join that fails leaves no output.
set -euo pipefail

fail() { echo "!!! ERROR !!! mark-join: $*" >&2; exit 1; }

[ $# -ge 3 ] || { echo "usage: $0 INPUT OUTPUT CHUNK..." >&2; exit 2; }
input=$1
output=$2
shift 2
chunks=("$@")
[ -r "$input" ] || fail "cannot read the input $input"
case "$output" in
  */) fail "the output must be a file name: $output" ;;
  *.*) ;;
  *) fail "the output name has no extension: $output" ;;
esac

stem=${output%.*}
ext=${output##*.}

probe() { ffprobe -v error "$@"; }

# Microseconds of a "S.UUUUUU" time (ffprobe prints six decimals).
micros() {
  local t=$1 sign=""
  [ "${t#-}" != "$t" ] && { sign=-; t=${t#-}; }
  local s=${t%.*} f=${t#*.}
  [ "$s" = "$t" ] && f=0
  f=$(printf '%-6s' "$f" | tr ' ' 0 | cut -c1-6)
  echo "$sign$((10#$s * 1000000 + 10#$f))"
}
seconds() {
  local m=$1 sign=""
  [ "$m" -lt 0 ] && { sign=-; m=$((-m)); }
  printf '%s%d.%06d' "$sign" $((m / 1000000)) $((m % 1000000))
}

# The streams of INPUT: video is taken from the chunks (one stream, as a
# --range job marks), the rest of what markwelder keeps from INPUT itself.
maps=()
video_out=-1
n=0
while IFS=, read -r index type attached; do
  case "$type" in
    video)
      if [ "$attached" = 1 ]; then
        maps+=(-map "1:$index")
      else
        maps+=(-map 0:v:0)
        video_out=$n
      fi
      ;;
    audio | subtitle) maps+=(-map "1:$index") ;;
    *) continue ;;
  esac
  # Each stream's metadata (handler_name, language, ...) is INPUT's.
  maps+=("-map_metadata:s:$n" "1:s:$index")
  n=$((n + 1))
done < <(probe -show_entries stream=index,codec_type:stream_disposition=attached_pic -of csv=p=0 "$input")
[ "$video_out" -ge 0 ] || fail "the input has no video stream to join"
timebase=$(probe -select_streams V:0 -show_entries stream=time_base -of csv=p=0 "$input")
frames=$(probe -select_streams V:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$input")

# The MP4 muxer is told the film's video time scale, so that it keeps the
# time stamps as they are.
extra=()
case "$ext" in
  mp4 | m4v | mov) [ "${timebase%%/*}" = 1 ] && extra+=(-video_track_timescale "${timebase#*/}") ;;
esac
created=$(date -u +%Y-%m-%dT%H:%M:%S.000000Z)

mkdir -p "$(dirname "$output")"
work=$(mktemp -d "${stem}.join.XXXXXX")
trap 'rm -rf "$work"' EXIT

for symbol in 0 1; do
  list="$work/list_$symbol.txt"
  echo "ffconcat version 1.0" >"$list"
  starts=()
  for chunk in "${chunks[@]}"; do
    file="${chunk%.*}_$symbol.${chunk##*.}"
    [ -s "$file" ] || fail "chunk output missing: $file"
    start=$(probe -show_entries format=start_time -of csv=p=0 "$file")
    [ -n "$start" ] && [ "$start" != N/A ] || fail "chunk output without a start time: $file"
    starts+=("$(micros "$start")")
  done
  for k in "${!chunks[@]}"; do
    chunk=${chunks[$k]}
    file=$(realpath "${chunk%.*}_$symbol.${chunk##*.}")
    printf "file '%s'\n" "${file//\'/\'\\\'\'}" >>"$list"
    if [ $((k + 1)) -lt ${#chunks[@]} ]; then
      length=$((starts[k + 1] - starts[k]))
      [ "$length" -gt 0 ] || fail "chunk ${chunks[$((k + 1))]} does not start after ${chunks[$k]}"
      echo "duration $(seconds "$length")" >>"$list"
    fi
  done
  # The concat demuxer starts its time line at 0; the offset puts the first
  # chunk back at its start in the film.
  offset=()
  [ "${starts[0]}" -ne 0 ] && offset=(-itsoffset "$(seconds "${starts[0]}")")
  part="$work/out_$symbol.$ext"
  if ! ffmpeg -nostdin -hide_banner -v error -y -copyts "${offset[@]}" -f concat -safe 0 -i "$list" -i "$input" \
    "${maps[@]}" -c copy -map_metadata 1 -map_chapters 1 -metadata "creation_time=$created" "${extra[@]}" \
    "$part"; then
    fail "ffmpeg could not join the chunks of symbol $symbol"
  fi
  got=$(probe -select_streams "v:$video_out" -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$part")
  [ "$got" = "$frames" ] || fail "the joined output of symbol $symbol holds $got video frames, the input $frames"
done
mv -f "$work/out_0.$ext" "${stem}_0.$ext"
mv -f "$work/out_1.$ext" "${stem}_1.$ext"
echo "joined ${#chunks[@]} chunks: ${stem}_0.$ext ${stem}_1.$ext" >&2
