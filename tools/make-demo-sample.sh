#!/usr/bin/env bash
# Writes the demo's built-in sample: speech at a normal level, the same kind
# of speech very quiet, a soft music-like passage and silent gaps, as 48000 Hz
# stereo 32-bit float WAV. Made only from Debian's espeak-ng and sox, with
# sox in repeatable mode, so the same machine gives the same file every time.
#
#   make-demo-sample.sh OUT.wav
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox_() { sox -R -V1 "$@"; }
float48k=(-r 48000 -c 2 -b 32 -e floating-point)

espeak-ng -v en -s 150 -w "$work/speech-a.wav" \
  "Brightwave lifts quiet passages, so that soft voices stay clear without turning the loud parts up."
espeak-ng -v en -s 140 -w "$work/speech-b.wav" \
  "This sentence is spoken very quietly. Without the effect you would hardly hear it."

# Normal speech peaks at -3 dBFS; the quiet speech sits 30 dB lower.
sox_ "$work/speech-a.wav" "${float48k[@]}" "$work/normal.wav" gain -n -3
sox_ "$work/speech-b.wav" "${float48k[@]}" "$work/quiet.wav" gain -n -33

# A soft passage of plucked chords.
chords=("A3 C4 E4" "F3 A3 C4" "C3 E3 G3" "G3 B3 D4")
parts=()
for i in "${!chords[@]}"; do
  read -r a b c <<<"${chords[$i]}"
  sox_ -n -r 48000 -b 32 -e floating-point -c 3 "$work/chord$i.wav" \
    synth 1.2 pluck "$a" pluck "$b" pluck "$c"
  sox_ "$work/chord$i.wav" "${float48k[@]}" "$work/chord$i-st.wav" remix 1,2,3 1,2,3
  parts+=("$work/chord$i-st.wav")
done
sox_ "${parts[@]}" "$work/music.wav" gain -n -24

sox_ -n "${float48k[@]}" "$work/gap.wav" trim 0 1.5
sox_ "$work/normal.wav" "$work/gap.wav" "$work/quiet.wav" "$work/gap.wav" "$work/music.wav" \
  "$work/gap.wav" "$out"
