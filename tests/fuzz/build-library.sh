#!/usr/bin/env bash
# Builds the package's Olvara.so with clang under ASan and UBSan, with the
# coverage instrumentation libFuzzer needs (-fsanitize=fuzzer-no-link), by
# R's own rules for the package (R CMD SHLIB on a copy of src/, which reads
# src/Makevars, as R CMD INSTALL does, without installing the R side), into
# OUT/src, and builds the fuzz targets against it into OUT/bin
# (tests/fuzz/build.sh). PKG_CPPFLAGS, if given, selects a build variant
# (a line of .ci/build-variants.txt). Logs: OUT/shlib.log, OUT/build.log.
# Used by .ci/fuzz and tests/fuzz/regrow.
# Usage: tests/fuzz/build-library.sh OUT [PKG_CPPFLAGS]
set -uo pipefail
out=$1
cppflags=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
. .ci/lib.sh
mkdir -p "$out/src"
flags="-g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
write_makevars "$out/Makevars" "$flags" "-fsanitize=address,undefined" clang clang++
cp src/* "$out/src/"
rm -f "$out"/src/*.o "$out"/src/*.so
# The sources compile side by side, as many as the step's share allows.
if ! (cd "$out/src" && MAKEFLAGS="-j$(step_jobs)" PKG_CPPFLAGS=$cppflags \
        R_MAKEVARS_USER="$out/Makevars" R CMD SHLIB -o Olvara.so ./*.cpp) >"$out/shlib.log" 2>&1; then
  tail -n 60 "$out/shlib.log"; echo "the clang fuzzing build did not compile"; exit 1
fi
if ! "$here/build.sh" "$out/src/Olvara.so" "$out/bin" >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log"; echo "the fuzz targets did not build"; exit 1
fi
