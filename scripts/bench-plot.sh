#!/usr/bin/env bash
# Plots bench results: the agent's CPU share and the p99 latency against the number of things,
# polled runs, observed runs (bench.sh --observe) and secured runs (bench.sh --dtls) as lines of
# their own.
#   scripts/bench-plot.sh FILE.jsonl OUT.png
# FILE.jsonl holds the JSON lines of scripts/bench.sh (its --out FILE appends them), one run per
# line; lines that are not such objects are skipped. gnuplot is installed when missing.
set -euo pipefail

if [ $# -ne 2 ] || [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
  [ $# -eq 2 ] && exit 0 || exit 2
fi
input=$1
output=$2
if [ ! -r "$input" ]; then
  echo "bench-plot.sh: cannot read $input" >&2
  exit 1
fi

if ! command -v gnuplot >/dev/null 2>&1; then
  echo "Installing gnuplot-nox" >&2
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=sudo; fi
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends gnuplot-nox >&2 ||
    { $sudo_cmd apt-get update -q >&2 &&
      $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends gnuplot-nox >&2; }
fi

# A number from one JSON line; "nan" when absent or null (gnuplot skips it).
data=$(mktemp)
polled=$(mktemp)
observed=$(mktemp)
secured=$(mktemp)
trap 'rm -f "$data" "$polled" "$observed" "$secured"' EXIT
while IFS= read -r line; do
  case "$line" in "{"*"\"things\""*) ;; *) continue ;; esac
  value() { local v; v=$(echo "$line" | grep -o "\"$1\":[^,}]*" | head -n1 | cut -d: -f2); [ -z "$v" ] || [ "$v" = null ] && v=nan; echo "$v"; }
  # The last two columns: observed, secured (runs made before bench.sh printed "dtls": plain).
  echo "$(value things) $(value agent_cpu_pct) $(value latency_p99_ms) $(value readings_pct) $(value observe) $(value dtls)"
done <"$input" | sort -n >"$data"
awk '$5 != "true" && $6 != "true"' "$data" >"$polled"
awk '$5 == "true"' "$data" >"$observed"
awk '$6 == "true" && $5 != "true"' "$data" >"$secured"

if [ ! -s "$data" ]; then
  echo "bench-plot.sh: no bench results in $input" >&2
  exit 1
fi

gnuplot <<EOF
set terminal pngcairo size 1000,600 noenhanced
set output "$output"
set title "CoAP agent under load"
set xlabel "things"
set ylabel "agent CPU (% of one core)"
set y2label "latency p99 (ms, log scale)"
set logscale y2
set ytics nomirror
set y2tics
set grid
set key top left
plot "$polled" using 1:2 with linespoints title "agent CPU %, polled" axes x1y1, \
     "$polled" using 1:3 with linespoints title "latency p99 ms, polled" axes x1y2$( [ -s "$observed" ] && printf '%s' ', \
     "'"$observed"'" using 1:2 with linespoints dashtype 2 title "agent CPU %, observed" axes x1y1, \
     "'"$observed"'" using 1:3 with linespoints dashtype 2 title "latency p99 ms, observed" axes x1y2')$( [ -s "$secured" ] && printf '%s' ', \
     "'"$secured"'" using 1:2 with linespoints dashtype 3 title "agent CPU %, DTLS-PSK" axes x1y1, \
     "'"$secured"'" using 1:3 with linespoints dashtype 3 title "latency p99 ms, DTLS-PSK" axes x1y2')
EOF
echo "Wrote $output" >&2
