# Writes the hand-made seeds of fuzz_ckmeans_wide and the tall seeds of
# fuzz_XPN_MLE_C_C: one input on each side of every kernel limit the
# decoders name (fuzz_ckmeans.cpp with -DFUZZ_WIDE, fuzz_block_fit.cpp),
# each file named for the shape it holds. The bytes follow the decoders'
# reading order; rerun after changing a decoder, from the package root:
#   Rscript tests/fuzz/write-shape-seeds.R
corpus <- file.path("tests", "fuzz", "corpus")

# Bytes for Bytes::near(): limit i of the decoder's list (from 0), plus
# `off` (-3 to 4); or any value v of lo..hi (a byte below 128, then two).
edge <- function(i, off = 0) 128 + 8 * i + off + 3
any_of <- function(v, lo) c(0, (v - lo) %/% 256, (v - lo) %% 256)
# Bytes::range(lo, hi) and wide_range(lo, hi).
rng <- function(v, lo) v - lo
wide <- function(v, lo) c((v - lo) %/% 256, (v - lo) %% 256)

# fuzz::Pattern: seed, then the indices of its levels (1 2 3 5 9 17 64 256),
# scale (1 1 1e150 1e-150 1e-160 1e300 2^-1070 2^490) and offset (0 0 1e8
# -1e15 3 0.5).
pattern <- function(seed = 1, levels = 7, scale = 0, offset = 0)
  c(seed %/% 256, seed %% 256, levels, scale, offset)
# fuzz::poke: the values are fuzz::Values kinds (0 NaN, 2 R's NA, 3 +inf,
# 4 -inf, 6 -0, 7 the smallest subnormal, 11 DBL_MAX).
pokes <- function(at = integer(), kinds = integer())
  c(length(at), unlist(Map(function(a, v) c(a %/% 65536, a %/% 256 %% 256, a %% 256, v),
                           at, kinds)))
no_pokes <- 0

# Centres (the byte `how`): 0 rows of the data, 1 some nudged by an ulp,
# 2 values of their own, 3 copies of `few` rows.
centres <- function(mode = 0, few = 1) mode + 4 * (few - 1)

write_seed <- function(dir, name, bytes) {
  stopifnot(all(bytes >= 0 & bytes <= 255))
  writeBin(as.raw(bytes), file.path(corpus, dir, paste0("seed-", name)))
}

seed_wide <- function(name, ...) write_seed("ckmeans_wide", name, c(...))
iter <- function(v) rng(v, 1)

# Class 0, the code-2 filter: p near 32 or 256, k near 8192 / p, n near 8;
# metric byte 1 keeps code 2.
filter <- function(p, k, n, ...) c(0, p, k, n, 1, ...)
seed_wide("filter-noise", filter(edge(0, 0), edge(0, 0), any_of(16, 1)), iter(3),
     pattern(11), no_pokes, centres(0), no_pokes)
seed_wide("filter-p31", filter(edge(0, -1), any_of(270, 1), any_of(16, 1)), iter(2),
     pattern(12), no_pokes, centres(0), no_pokes)
seed_wide("filter-p256-k32-n9", filter(edge(1, 0), edge(0, 0), edge(0, 1)), iter(2),
     pattern(13), no_pokes, centres(1), no_pokes)
seed_wide("filter-p257", filter(edge(1, 1), edge(0, 0), any_of(16, 1)), iter(2),
     pattern(14), no_pokes, centres(0), no_pokes)
seed_wide("filter-terms-below", filter(any_of(40, 28), edge(0, -1), any_of(24, 1)), iter(2),
     pattern(15), no_pokes, centres(0), no_pokes)
seed_wide("filter-n7", filter(any_of(40, 28), edge(0, 2), edge(0, -1)), iter(2),
     pattern(16), no_pokes, centres(0), no_pokes)
seed_wide("filter-centre-copies", filter(any_of(48, 28), any_of(200, 1), any_of(40, 1)), iter(3),
     pattern(17, levels = 2), no_pokes, centres(3, few = 2), no_pokes)
seed_wide("filter-huge", filter(any_of(40, 28), any_of(220, 1), any_of(24, 1)), iter(2),
     pattern(18, scale = 5), no_pokes, centres(1), no_pokes)
seed_wide("filter-tiny", filter(any_of(40, 28), any_of(220, 1), any_of(24, 1)), iter(2),
     pattern(19, scale = 4), no_pokes, centres(0), no_pokes)
seed_wide("filter-far", filter(any_of(40, 28), any_of(220, 1), any_of(24, 1)), iter(2),
     pattern(20, offset = 3), no_pokes, centres(1), no_pokes)
seed_wide("filter-nonfinite", filter(any_of(40, 28), any_of(220, 1), any_of(24, 1)), iter(2),
     pattern(21), pokes(c(5, 300, 701), c(0, 3, 4)), centres(0), pokes(c(9, 4000), c(2, 3)))

# Class 1, codes 1 and 4 past 512 centres: k near 512 or 1024, p 1 to 6,
# n near 128; metric byte 1 then flag 1 (code 1) or 0 (code 4), or metric
# byte 0 then 0 (code 2).
blocks <- function(k, p, n, code, ...)
  c(1, k, rng(p, 1), n, switch(code, c(1, 1), c(0, 0), c(0, 1), c(1, 0)), ...)
seed_wide("blocks-pearson-k513-n129", blocks(edge(0, 1), 4, edge(0, 1), 1), iter(3),
     pattern(31), no_pokes, centres(0), no_pokes)
seed_wide("blocks-pearson-k512", blocks(edge(0, 0), 3, edge(0, 0), 1), iter(2),
     pattern(32), no_pokes, centres(1), no_pokes)
seed_wide("blocks-pearson-k1025-n127", blocks(edge(1, 1), 2, edge(0, -1), 1), iter(2),
     pattern(33), no_pokes, centres(0), no_pokes)
seed_wide("blocks-pearson-unrankable", blocks(any_of(600, 500), 3, any_of(40, 1), 1), iter(2),
     pattern(34, scale = 2), no_pokes, centres(0), no_pokes)
seed_wide("blocks-pearson-copies", blocks(any_of(700, 500), 2, edge(0, 4), 1), iter(3),
     pattern(35, levels = 1), no_pokes, centres(3, few = 1), no_pokes)
seed_wide("blocks-abspearson", blocks(edge(0, 1), 4, edge(0, 2), 4), iter(3),
     pattern(36), no_pokes, centres(1), no_pokes)
seed_wide("blocks-abspearson-k1024", blocks(edge(1, 0), 2, any_of(60, 1), 4), iter(2),
     pattern(37, levels = 2), no_pokes, centres(0), no_pokes)
seed_wide("blocks-euclidean-k520", blocks(any_of(520, 500), 5, any_of(100, 1), 2), iter(2),
     pattern(38), no_pokes, centres(0), no_pokes)

# Class 2, long rows: p near 128, 256 or 512, k near 32, 64, 128 or 256,
# n any of 1..600 (cut to keep n p k within 2^20).
long_rows <- function(p, k, n, code, ...) c(2, p, k, wide(n, 1), rng(code, 1), ...)
for (code in 1:4) {
  seed_wide(sprintf("long-p129-k31-code%d", code), long_rows(edge(0, 1), edge(0, -1), 200, code),
       iter(2), pattern(40 + code), no_pokes, centres(1), no_pokes)
}
seed_wide("long-p128-k8", long_rows(edge(0, 0), any_of(8, 1), 100, 2), iter(3),
     pattern(45), no_pokes, centres(0), no_pokes)
seed_wide("long-p129-k32", long_rows(edge(0, 1), edge(0, 0), 64, 2), iter(2),
     pattern(46), no_pokes, centres(0), no_pokes)
seed_wide("long-p130-k128", long_rows(edge(0, 2), edge(2, 0), 40, 1), iter(2),
     pattern(47), no_pokes, centres(0), no_pokes)
seed_wide("long-p300-k1-n600", long_rows(any_of(300, 100), any_of(1, 1), 600, 3), iter(2),
     pattern(48), no_pokes, centres(0), no_pokes)
seed_wide("long-p257-k63", long_rows(edge(1, 1), edge(1, -1), 90, 4), iter(2),
     pattern(49), no_pokes, centres(0), no_pokes)
seed_wide("long-p257-k64", long_rows(edge(1, 1), edge(1, 0), 90, 2), iter(2),
     pattern(50), no_pokes, centres(0), no_pokes)
seed_wide("long-p256-k255", long_rows(edge(1, 0), edge(3, -1), 20, 3), iter(2),
     pattern(51), no_pokes, centres(0), no_pokes)
seed_wide("long-p258-k256", long_rows(edge(1, 2), edge(3, 0), 20, 1), iter(2),
     pattern(52), no_pokes, centres(1), no_pokes)
seed_wide("long-p512-k3", long_rows(edge(2, 0), any_of(3, 1), 50, 2), iter(2),
     pattern(53), no_pokes, centres(0), no_pokes)
seed_wide("long-p513-k3", long_rows(edge(2, 1), any_of(3, 1), 50, 1), iter(2),
     pattern(54), no_pokes, centres(0), no_pokes)
seed_wide("long-p600-k5-nonfinite", long_rows(any_of(600, 100), any_of(5, 1), 30, 1), iter(2),
     pattern(55), pokes(c(3, 5000), c(0, 3)), centres(0), pokes(7, 4))

# Class 3, gathered sums: p near 4 or 128, k near 1024 / (p rounded up to 4)
# + 1, 256 or 512, n any of 1..200.
gather <- function(p, k, n, code, ...) c(3, p, k, wide(n, 1), rng(code, 1), ...)
seed_wide("gather-p128-k8", gather(edge(1, 0), edge(0, -1), 77, 2), iter(3),
     pattern(61), no_pokes, centres(0), no_pokes)
seed_wide("gather-p128-k9", gather(edge(1, 0), edge(0, 0), 77, 1), iter(3),
     pattern(62), no_pokes, centres(0), no_pokes)
seed_wide("gather-p1-k256", gather(any_of(1, 1), edge(1, 0), 150, 2), iter(3),
     pattern(63, levels = 6), no_pokes, centres(0), no_pokes)
seed_wide("gather-p1-k257", gather(any_of(1, 1), edge(1, 1), 150, 3), iter(3),
     pattern(64, levels = 6), no_pokes, centres(0), no_pokes)
seed_wide("gather-p4-k256", gather(edge(0, 0), edge(1, 0), 150, 3), iter(3),
     pattern(65), no_pokes, centres(1), no_pokes)
seed_wide("gather-p5-k128", gather(edge(0, 1), edge(0, -1), 150, 2), iter(3),
     pattern(66), no_pokes, centres(0), no_pokes)
seed_wide("gather-p8-k256-sums", gather(any_of(8, 1), edge(1, 0), 120, 2), iter(3),
     pattern(67), no_pokes, centres(0), no_pokes)
seed_wide("gather-p8-k257-sums", gather(any_of(8, 1), edge(1, 1), 120, 4), iter(3),
     pattern(68), no_pokes, centres(0), no_pokes)
seed_wide("gather-p6-k513-sums", gather(any_of(6, 1), edge(2, 1), 120, 3), iter(3),
     pattern(69), no_pokes, centres(0), no_pokes)

# Class 4, many points: n 40..700, p 1..40, k 2..24; copies of a centre tie
# under code 1, so its ranks miss and give way to distances.
many <- function(n, p, k, code, ...) c(4, wide(n, 40), rng(p, 1), rng(k, 2), rng(code, 1), ...)
seed_wide("many-pearson-copies", many(700, 8, 12, 1), iter(3),
     pattern(71, levels = 2), no_pokes, centres(3, few = 2), no_pokes)
seed_wide("many-n697-tail", many(697, 3, 7, 2), iter(3),
     pattern(72, levels = 3), no_pokes, centres(1), no_pokes)
seed_wide("many-abspearson-ties", many(300, 16, 20, 4), iter(3),
     pattern(73, levels = 3), no_pokes, centres(3, few = 4), no_pokes)

# XPN_MLE_C_C, tall cases (first byte 240 and up): rows near 16, 32, 48 or
# 64, groups 1..12, a pattern, the flags of exact blocks (V = 0) and unit
# variances, no pokes; group sizes 2 to 12 (a byte of 24 or more, then
# size + 3) and n_total their sum.
tall <- function(name, rows, groups, sizes, ...)
  write_seed("XPN_MLE_C_C", name,
             c(240, rows, rng(groups, 1), ..., no_pokes, no_pokes,
               unlist(lapply(sizes, function(w) c(100, w + 3))), 4))
tall("tall-rows15", edge(0, -1), 3, c(4, 5, 6), pattern(81, levels = 6), 0, 1)
tall("tall-rows16", edge(0, 0), 4, c(2, 3, 4, 5), pattern(82), 0, 0)
tall("tall-rows17", edge(0, 1), 2, c(7, 3), pattern(83), 1, 1)
tall("tall-rows47", edge(2, -1), 5, c(3, 3, 3, 3, 3), pattern(84), 0, 1)
tall("tall-rows48", edge(2, 0), 6, c(2, 4, 6, 8, 10, 12), pattern(85), 0, 0)
tall("tall-rows67", edge(3, 3), 12, rep(c(2, 9), 6), pattern(86, levels = 3), 0, 1)
tall("tall-rows50-huge", edge(2, 2), 3, c(5, 5, 5), pattern(87, scale = 5), 0, 1)
