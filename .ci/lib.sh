# Helpers shared by the CI steps. Source it from a step run at the package
# root: `. .ci/lib.sh`.

# Steps print their findings to stdout; this marks the line that decides.
step_fail() { echo "FAIL [$STEP]: $*"; exit 1; }
step_pass() { echo "PASS [$STEP]: $*"; exit 0; }

# A clean copy of the package sources in DEST (no objects left over from an
# in-place build, no git metadata), so every build compiles from scratch.
pkg_copy() {
  local dest=$1
  mkdir -p "$dest"
  tar -cf - --exclude=.git --exclude='src/*.o' --exclude='src/*.so' \
      --exclude='src/*.dll' --exclude='src/*.gcda' --exclude='src/*.gcno' . |
    tar -xf - -C "$dest"
}

# Writes a user Makevars that gives every compile (C, C++ of every standard)
# the same FLAGS and links with LDFLAGS. Optional CC and CXX replace the
# compilers (and the C++ linkers) for every standard.
# write_makevars FILE FLAGS LDFLAGS [CC CXX]
write_makevars() {
  local file=$1 flags=$2 ldflags=$3 cc=${4:-} cxx=${5:-}
  {
    echo "CFLAGS = $flags"
    for std in CXX CXX11 CXX14 CXX17 CXX20; do echo "${std}FLAGS = $flags"; done
    echo "LDFLAGS = $ldflags"
    if [ -n "$cc" ]; then
      echo "CC = $cc"
      for std in CXX CXX11 CXX14 CXX17 CXX20; do
        echo "$std = $cxx"
        echo "SHLIB_${std}LD = $cxx"
      done
      echo "CXX17STD = -std=gnu++17"
      echo "CXX20STD = -std=gnu++20"
    fi
  } >"$file"
}

# Builds and installs a clean copy of the package into LIB with the user
# Makevars MAKEVARS; the build log goes to LOG.
# install_with MAKEVARS LIB LOG [R CMD INSTALL options]
install_with() {
  local makevars=$1 lib=$2 log=$3
  shift 3
  local src
  src=$(mktemp -d)
  pkg_copy "$src"
  mkdir -p "$lib"
  # The sources compile side by side, as many as the step's share allows.
  MAKEFLAGS="-j$(step_jobs) ${MAKEFLAGS:-}" R_MAKEVARS_USER="$makevars" \
    R CMD INSTALL --preclean --no-multiarch "$@" -l "$lib" "$src" >"$log" 2>&1
  local status=$?
  rm -rf "$src"
  return $status
}

# Runs the test suite (the README's command, tools/test.R) against the
# package installed in LIB, appending its output to LOG; the exit status is
# the suite's. Its test files run side by side, as many as the step's share
# of the machine. Extra words before the command (e.g. env settings) come as
# arguments.
run_suite() {
  local lib=$1 log=$2
  shift 2
  R_LIBS="$lib" NOT_CRAN=true OLVARA_TEST_JOBS="${OLVARA_TEST_JOBS:-$(step_jobs)}" \
    "$@" Rscript tools/test.R >>"$log" 2>&1
}

# The counts of the closing line "N passed, M failed" of a test run (the
# last such line of LOG) as "N M"; nothing if LOG has none. Every step and
# .ci/run read test verdicts with this one parser.
closing_counts() {
  sed -nE 's/^([0-9]+) passed, ([0-9]+) failed$/\1 \2/p' "$1" 2>/dev/null | tail -n 1
}

# The extra builds of .ci/build-variants.txt, one line of preprocessor flags
# each.
build_variants() { grep -v -E '^[[:space:]]*(#|$)' .ci/build-variants.txt 2>/dev/null; }

# How many processes CI may keep busy: OLVARA_CI_JOBS, or every core.
ci_jobs() { echo "${OLVARA_CI_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# How many processes one step may keep busy while .ci/run runs steps side
# by side (it sets OLVARA_STEP_JOBS); at least two.
step_jobs() {
  local j=${OLVARA_STEP_JOBS:-$(ci_jobs)}
  [ "$j" -ge 2 ] || j=2
  echo "$j"
}

# The builds every suite runs on: "default" (R's own flags) and one per line
# of .ci/build-variants.txt, as "name|PKG_CPPFLAGS".
suite_builds() {
  echo "default|"
  local v
  while IFS= read -r v; do echo "PKG_CPPFLAGS=$v|$v"; done < <(build_variants)
}

# The package built with R's own flags and PKG_CPPFLAGS=CPPFLAGS, installed
# once and shared: prints the library it is installed in. Under .ci/run
# (which sets OLVARA_CI_CACHE to a directory of its own) every step that
# needs the build (suite, valgrind, reproducible-bits) gets the one
# installation, made by the first to ask while the others wait for it; a
# step run alone installs it under WORK. Fails, with the end of the build
# log on stderr, if the build does not install.
# shared_build WORK CPPFLAGS
shared_build() {
  local root=${OLVARA_CI_CACHE:-$1} cppflags=$2 key dir
  key=default
  [ -z "$cppflags" ] || key=cppflags$(printf '%s' "$cppflags" | tr -c 'A-Za-z0-9_' '_')
  dir=$root/$key
  mkdir -p "$dir"
  (
    flock 9
    if [ ! -f "$dir/status" ]; then
      PKG_CPPFLAGS=$cppflags install_with /dev/null "$dir/lib" "$dir/install.log"
      echo $? >"$dir/status"
    fi
    exit "$(cat "$dir/status")"
  ) 9>"$dir/lock" || {
    echo "--- the build with PKG_CPPFLAGS='$cppflags' did not install:" >&2
    tail -n 60 "$dir/install.log" >&2
    return 1
  }
  echo "$dir/lib"
}

# Runs the suite on the shared build with PKG_CPPFLAGS=CPPFLAGS (see
# shared_build), its output into DIR/suite.log. What went wrong, if
# anything, is left in DIR/failed.
# install_and_test DIR CPPFLAGS
install_and_test() {
  local dir=$1 cppflags=$2 lib
  mkdir -p "$dir"
  if ! lib=$(shared_build "$dir" "$cppflags" 2>"$dir/install.log"); then
    echo "did not install" >"$dir/failed"; return 1
  fi
  echo "$lib" >"$dir/lib-path"
  run_suite "$lib" "$dir/suite.log" || { echo "the suite failed" >"$dir/failed"; return 1; }
}

# Adds the verdict of install_and_test in DIR to the globals `passed` and
# `failed` (a build that did not install, or whose suite stopped before its
# closing line, counts one failure) and prints it, with the logs' ends when
# something went wrong.
# tally_build DIR NAME
tally_build() {
  local dir=$1 name=$2 counts p f
  counts=$(closing_counts "$dir/suite.log")
  if [ -f "$dir/failed" ] || [ -z "$counts" ]; then
    echo "--- build '$name': $(cat "$dir/failed" 2>/dev/null)"
    tail -n 60 "$dir/install.log" 2>/dev/null
    grep -v -E '^[a-z0-9-]+: \.*$|^test-.*: [0-9]+ passed, 0 failed, ' "$dir/suite.log" 2>/dev/null | tail -n 200
  fi
  [ -n "$counts" ] || counts="0 1"
  read -r p f <<<"$counts"
  if [ -f "$dir/failed" ] && [ "$f" -eq 0 ]; then f=1; fi
  passed=$((passed + p)); failed=$((failed + f))
  echo "suite on build '$name': $p passed, $f failed"
}
