#!/usr/bin/env bash
# Olvara (bare .C, one core) and faiss (1 thread) in turns on the five
# shapes of bench/peers.R, `turns` times each; prints faiss time / Olvara
# time per shape and turn (above 1: Olvara faster).
#   R_LIBS=<lib> bash bench/peers.sh [turns] [dir]   (PYTHON: a python3 with
#   numpy, faiss and threadpoolctl; default /usr/bin/python3, Debian's)
set -euo pipefail
cd "$(dirname "$0")/.."
turns=${1:-2}; dir=${2:-$(mktemp -d)}
[ -f "$dir/1e5x10x1000.c" ] || Rscript bench/peers.R write "$dir"
for t in $(seq "$turns"); do
  Rscript bench/peers.R time "$dir" 3 >"$dir/olvara$t"
  "${PYTHON:-/usr/bin/python3}" bench/peers.py "$dir" 3 >"$dir/faiss$t"
  join -j 2 <(sort -k2 "$dir/olvara$t") <(sort -k2 "$dir/faiss$t") |
    awk -v t="$t" '{printf "turn %s %-16s olvara %.3fs faiss %.3fs ratio %.2f\n", t, $1, $3, $7, $7 / $3}'
done
