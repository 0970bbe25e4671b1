# Shared by the detector benchmarks (sourced, not run): the benchmark key,
# a generated textured source marked by markwelder, and a copy spliced from
# the two outputs by one session's sequence. Every function works in the
# current folder and keeps what it made, so that a second run reuses it.

# A benchmark session key (never a real one).
bench_session_key=6d61726b77656c642d62656e63682d6b65792d30303030303030303030303031

ff() { ffmpeg -nostdin -hide_banner -v error -y "$@"; }

# source.mp4 (the moving test picture with a fixed grain over it) and its
# two marked outputs marked/source_0.mp4 and marked/source_1.mp4. With
# `audio` as a fifth argument the source also carries a 440 Hz tone (AAC),
# as markpack wants of a title.
make_marked_source() {  # MARKWELDER SIZE FPS FRAMES [audio]
  local markwelder=$1 size=$2 fps=$3 frames=$4 audio=()
  mkdir -p marked
  [ "${5:-}" != audio ] || audio=(-f lavfi -i "sine=frequency=440:sample_rate=48000" -shortest -c:a aac -b:a 64k)
  if [ ! -f source.mp4 ]; then
    echo "generating source.mp4: $size, $fps fps, $frames frames${audio:+, with audio}"
    ff -f lavfi -i "testsrc2=size=$size:rate=$fps,noise=alls=8:allf=u:all_seed=20261219" "${audio[@]}" -frames:v "$frames" \
      -c:v libx264 -preset veryfast -crf 16 -pix_fmt yuv420p source.tmp.mp4
    mv source.tmp.mp4 source.mp4
  fi
  if [ ! -f marked/source_1.mp4 ]; then
    echo "marking with markwelder"
    local start
    start=$(date +%s)
    "$markwelder" source.mp4 marked/source.mp4 2>marked.log
    echo "  $(($(date +%s) - start)) s"
  fi
}

# The session's symbol for every segment of FRAMES frames into SYMBOLS, and
# the copy OUT spliced from the marked outputs by them: segment N (60 frames,
# 60 / FPS seconds) from marked/source_<symbol>.mp4, stream copy. With
# COLLUDERS, the symbols of a title of the biased code built for that many.
splice_session_copy() {  # SESSION FRAMES FPS SYMBOLS OUT [COLLUDERS]
  local session=$1 frames=$2 fps=$3 symbols=$4 out=$5 colluders=${6:-}
  python3 "$(dirname "${BASH_SOURCE[0]}")/session_bits.py" "$bench_session_key" "$session" $((frames / 60)) \
    $colluders >"$symbols"
  [ ! -f "$out" ] || return 0
  awk -v dir="$PWD/marked" -v fps="$fps" '{
    printf "file '\''%s/source_%s.mp4'\''\ninpoint %.6f\noutpoint %.6f\n", dir, $1, (NR - 1) * 60 / fps, NR * 60 / fps
  }' "$symbols" >"$out.splice"
  ff -f concat -safe 0 -i "$out.splice" -map 0:v -c copy "$out"
}
