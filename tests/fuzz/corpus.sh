# The committed corpus of the fuzz targets: for each target, named inputs
# (seed-*, regress-*) in corpus/<target>/ and the grown corpus in
# corpus/<target>/grown.tar.xz, all grown against the sources whose digest
# corpus/grown.stamp records. Source it: `. tests/fuzz/corpus.sh`.

fuzz_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fuzz_root=$(cd "$fuzz_dir/../.." && pwd)
fuzz_targets=(pearson euclidean manhattan absolutepearson ckmeans_c ckmeans_wide XPN_MLE_C_C)

# A digest of what the grown corpus depends on: the library's sources
# (src/*.h, src/*.cpp) and the targets' decoders, names and contents, so
# that renaming a file counts as a change too.
kernel_digest() {
  ( cd "$fuzz_root" || exit 1
    for f in $(ls src/*.h src/*.cpp tests/fuzz/fuzz_input.h tests/fuzz/fuzz_*.cpp | LC_ALL=C sort); do
      echo "$f $(sha256sum <"$f" | cut -c1-64)"
    done ) | sha256sum | cut -c1-64
}

# A field of the stamp (commit, kernels, seconds, date), empty if none.
stamp_field() { awk -v k="$1" '$1 == k { print $2 }' "$fuzz_dir/corpus/grown.stamp" 2>/dev/null; }

# Whether the grown corpus was grown against today's sources; says why
# not on stdout.
grown_is_current() {
  local want have
  want=$(kernel_digest)
  have=$(stamp_field kernels)
  if [ -z "$have" ]; then echo "no stamp (tests/fuzz/corpus/grown.stamp)"; return 1; fi
  if [ "$want" != "$have" ]; then
    echo "grown against commit $(stamp_field commit), whose kernel sources differ from these"
    return 1
  fi
}

# Puts the whole corpus of TARGET, named inputs and grown ones, into DIR.
corpus_unpack() {
  local t=$1 dir=$2 src="$fuzz_dir/corpus/$1"
  mkdir -p "$dir"
  find "$src" -maxdepth 1 -type f \( -name 'seed-*' -o -name 'regress-*' \) -exec cp {} "$dir" \;
  [ ! -f "$src/grown.tar.xz" ] || tar -xJf "$src/grown.tar.xz" -C "$dir"
}
