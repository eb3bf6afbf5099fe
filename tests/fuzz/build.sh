#!/usr/bin/env bash
# Builds the fuzz targets against a built Olvara.so (one compiled with
# clang and -fsanitize=fuzzer-no-link,address,undefined: see .ci/fuzz) and
# the real libR.
# Usage: tests/fuzz/build.sh path/to/Olvara.so OUT_DIR
set -euo pipefail
so=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
out=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rhome=$(R RHOME)
mkdir -p "$out"

flags=(-std=c++17 -g -O1 -ffp-contract=off -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$here" -I"$root/src" -I"$(R CMD config --cppflags | sed 's/^-I//')")
libs=("$so" -Wl,-rpath,"$(dirname "$so")" -L"$rhome/lib" -lR -Wl,-rpath,"$rhome/lib")

clang++ "${flags[@]}" -c "$here/reference.cpp" -o "$out/reference.o"
for d in pearson euclidean manhattan absolutepearson; do
  clang++ "${flags[@]}" -DFUZZ_DISTANCE="$d" "$here/fuzz_distance.cpp" "$out/reference.o" \
    "${libs[@]}" -o "$out/fuzz_$d" &
done
clang++ "${flags[@]}" "$here/fuzz_ckmeans.cpp" "$out/reference.o" "${libs[@]}" \
  -o "$out/fuzz_ckmeans_c" &
clang++ "${flags[@]}" -DFUZZ_WIDE "$here/fuzz_ckmeans.cpp" "$out/reference.o" "${libs[@]}" \
  -o "$out/fuzz_ckmeans_wide" &
clang++ "${flags[@]}" "$here/fuzz_block_fit.cpp" "$out/reference.o" "${libs[@]}" \
  -o "$out/fuzz_XPN_MLE_C_C" &
wait_all=0
for job in $(jobs -p); do wait "$job" || wait_all=1; done
exit $wait_all
