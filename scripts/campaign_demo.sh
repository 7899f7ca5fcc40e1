#!/usr/bin/env bash
# The campaign of `make campaign-demo`: 20 generated recordings, at each of ten
# bias voltages (20 to 65 V) one with the even channels pulsed and one with
# the odd, paired; the cross-talk rises with the voltage (from 0.4 %, 0.05 %
# per volt, onto the odd channels; 15 % more onto the even ones). The
# recordings and their list go to DEMO_DIR, the campaign to OUT_DIR.
#
#   scripts/campaign_demo.sh MAKE_RECORDING DEMO_DIR OUT_DIR [xtalk-campaign options]
set -euo pipefail
make_recording=$1 demo=$2 out=$3
shift 3
mkdir -p "$demo"
list=$demo/list.txt
{
   echo "# recording	bias voltage (V)	pair"
   seed=1
   for volts in 20 25 30 35 40 45 50 55 60 65; do
      for pulsed in even odd; do
         xtalk=$(awk -v v="$volts" -v p="$pulsed" \
                    'BEGIN { x = 0.004 + 0.0005 * (v - 20); printf "%.5f", p == "odd" ? 1.15 * x : x }')
         recording=$demo/bias${volts}V_$pulsed.txt
         [ -s "$recording" ] ||
            "$make_recording" --seed $seed --pulsed $pulsed --xtalk "$xtalk" --trains 40 -o "$recording"
         printf '%s\t%s\t%s\n' "$recording" "$volts" "${volts}V"
         seed=$((seed + 1))
      done
   done
} >"$list.tmp"
mv "$list.tmp" "$list"
exec "$(dirname "$0")/../bin/xtalk-campaign" --list "$list" -o "$out" --label-name "bias voltage (V)" "$@"
