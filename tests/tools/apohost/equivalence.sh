#!/bin/sh
# apohost under Wine (the registered DLL, driven as the audio engine drives
# it) and brightwave-render natively must give the same samples, bit for bit,
# for the same input, parameter file, setting and period. The renderer runs
# in engine timing (--engine-timing): apohost writes what the engine plays.
#   equivalence.sh WINE_RUN WINE_ROOT DRIVER APOHOST SERVER RENDER_DIRS WORKDIR PERIOD...
# RENDER_DIRS: folders separated by ":", the first that holds brightwave-render
# is used (the native preset's, then the one the Windows build made itself).
set -u
wine_run=$1 wine_root=$2 driver=$3 apohost=$4 server=$5 render_dirs=$6 work=$7
shift 7
periods="$*"

render=
old_ifs=$IFS
IFS=:
for dir in $render_dirs; do
  if [ -x "$dir/brightwave-render" ]; then
    render=$dir/brightwave-render
    break
  fi
done
IFS=$old_ifs
if [ -z "$render" ]; then
  echo "equivalence: no brightwave-render in $render_dirs. The build makes one (target" \
       "native_render); run cmake --build for this preset, or build the native preset" \
       "(cmake --preset native && cmake --build --preset native)." >&2
  exit 1
fi
echo "equivalence: comparing with $render"

rm -rf "$work"
mkdir -p "$work"

# One prefix for the whole Windows side: register, switch on, run apohost
# for every period with and without the parameter file. $periods is a list:
# one argument per period.
# shellcheck disable=SC2086
if ! "$wine_run" "$wine_root" "$driver" "$work" "$apohost" "$server" $periods; then
  echo "equivalence: the Windows side failed" >&2
  exit 1
fi

failed=0
for variant in default params limiter noiseguard strength; do
  for period in $periods; do
    a=$work/apohost-$variant-$period.f32
    r=$work/render-$variant-$period.f32
    params=""
    [ "$variant" = params ] && params="--params $work/params.dat"
    [ "$variant" = limiter ] && params="--limiter"
    [ "$variant" = noiseguard ] && params="--noise-guard"
    [ "$variant" = strength ] && params="--strength 40"
    # shellcheck disable=SC2086
    if ! "$render" "$work/input.f32" "$r" --rate 48000 --period "$period" $params \
         --engine-timing --no-report; then
      echo "FAIL $variant, period $period: brightwave-render failed" >&2
      failed=1
      continue
    fi
    size_a=$(wc -c < "$a")
    size_r=$(wc -c < "$r")
    if cmp -s "$a" "$r"; then
      echo "same: $variant, period $period ($size_a bytes)"
      continue
    fi
    failed=1
    first=$(cmp "$a" "$r" 2>/dev/null | sed -n 's/.*differ: [a-z]* \([0-9]*\),.*/\1/p')
    if [ -n "$first" ]; then
      frame=$(( (first - 1) / 8 ))
      channel=$(( (first - 1) % 8 / 4 ))
      count=$(cmp -l "$a" "$r" 2>/dev/null | wc -l)
      echo "FAIL $variant, period $period: first difference at frame $frame," \
           "channel $channel; $count bytes differ (sizes $size_a and $size_r)" >&2
    else
      echo "FAIL $variant, period $period: sizes $size_a (apohost) and $size_r (render)" >&2
    fi
  done
done

# Both halves could agree on doing nothing: make sure the effect worked and
# the parameter file was read.
first_period=${periods%% *}
if cmp -s "$work/input.f32" "$work/apohost-default-$first_period.f32"; then
  echo "FAIL: apohost's output equals its input; the effect did not process" >&2
  failed=1
fi
if cmp -s "$work/apohost-default-$first_period.f32" "$work/apohost-params-$first_period.f32"; then
  echo "FAIL: the parameter file changed nothing; it was not read" >&2
  failed=1
fi
if cmp -s "$work/apohost-default-$first_period.f32" "$work/apohost-limiter-$first_period.f32"; then
  echo "FAIL: the limiter changed nothing; it was not switched on" >&2
  failed=1
fi
# The noise guard and the strength must each change the output, or the two
# halves could agree on ignoring them.
for variant in noiseguard strength; do
  if cmp -s "$work/apohost-default-$first_period.f32" \
            "$work/apohost-$variant-$first_period.f32"; then
    echo "FAIL: $variant changed nothing; the setting was not followed" >&2
    failed=1
  fi
done
exit $failed
