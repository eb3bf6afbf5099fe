# The passes of one start split by rows: every pass asks for the labels of
# all points against the same centres (from one .C call per block of rows,
# in this session or in workers), then forms the new centres here. The
# result is that of one ckmeans_c call to the bit:
# - the label of a point depends only on the point and the centres, so the
#   labels of the blocks, put side by side, are the labels of one call;
# - the library's centre sums take the points of a cluster in row order
#   from +0.0, as rowsum() does (a plain double running sum), and it divides
#   each sum by its cluster's size, 0/0 = NaN for an empty cluster, with
#   unassigned points (label -1) counted nowhere;
# - the within-cluster sums come from the library itself (within_sums()).

# One start's passes, by `assign_all(centres)`, which returns the labels of
# all n points. The labels, centres, sizes, within_ss and pass count of one
# ckmeans_c call with limit iter.max, and `cycle` as run_passes() gives it.
split_passes <- function(centres, x, iter.max, code, assign_all,
                         progress = NULL) {
  n <- nrow(x)
  k <- nrow(centres)
  given <- centres
  labels <- rep(-1L, n)
  sizes <- integer(k)
  ends <- list()
  keep_ends <- as.integer(min(32, max(2, 2^22 %/% n)))
  skipped <- FALSE
  cycle <- 0L
  pass <- 0L
  repeat {
    pass <- pass + 1L
    from <- centres
    new <- assign_all(centres)
    if (identical(new, labels)) {
      passes <- pass
      break
    }
    labels <- new
    upd <- centre_means(x, labels, k)
    centres <- upd$centres
    sizes <- upd$sizes
    if (pass >= iter.max) {
      passes <- iter.max + 1L
      break
    }
    if (!is.null(progress)) progress$passes(pass)
    if (!skipped) {
      # The state after an update follows from the labels alone, so labels
      # that come back repeat every pass since.
      for (e in ends) if (identical(e$labels, labels)) {
        cycle <- pass - e$pass
        pass <- pass + ((iter.max - pass) %/% cycle) * cycle
        skipped <- TRUE
        break
      }
      if (pass >= iter.max) {
        passes <- iter.max + 1L
        break
      }
      if (!skipped)
        ends <- c(utils::tail(ends, keep_ends - 1L),
                  list(list(pass = pass, labels = labels)))
    }
  }
  # the centres with the attributes they came with, as .C returns them
  given[] <- centres
  list(labels = labels, centres = given, sizes = sizes,
       within_ss = within_sums(x, labels, from, code), max_iter = passes,
       cycle = cycle)
}

# The centre update of the library from the labels: sizes, and each
# cluster's coordinate sums (points in row order from +0.0) divided by its
# size; NaN for an empty cluster. rowsum() reads x in place.
centre_means <- function(x, labels, k) {
  sizes <- tabulate(labels, k)
  centres <- matrix(0, k, ncol(x))
  s <- rowsum(x, labels, reorder = TRUE)
  g <- as.integer(dimnames(s)[[1L]])
  keep <- g > 0L
  g <- g[keep]
  centres[g, ] <- s[keep, , drop = FALSE] / sizes[g]
  empty <- sizes == 0L
  if (any(empty)) centres[empty, ] <- 0 / 0
  list(centres = centres, sizes = sizes)
}

# The library's within-cluster sums of squares for `labels`, found against
# the centres `from` (the labels are the nearest of those centres, the
# lowest-numbered of equal ones). For a group of clusters, a call on their
# points alone from their own centres finds the same labels (a point's
# nearest centre among all is also the nearest among the group), moves the
# centres to the same means (the same points in the same order) and sums
# the squares as the whole call would: the same bits. Groups of about k/64
# clusters keep the calls few and their cost about 1/64 of a pass.
within_sums <- function(x, labels, from, code) {
  k <- nrow(from)
  out <- double(k)
  present <- which(tabulate(labels, k) > 0L)
  if (!length(present)) return(out)
  per <- max(1L, ceiling(length(present) / 64))
  groups <- split(present, (seq_along(present) - 1L) %/% per)
  rows_of <- split(seq_along(labels), factor(labels, levels = seq_len(k)))
  for (g in groups) {
    rows <- if (length(g) == 1L) rows_of[[g]] else sort.int(unlist(rows_of[g], use.names = FALSE))
    z <- native_passes(x[rows, , drop = FALSE], from[g, , drop = FALSE], 1L, code)
    out[g] <- z$within_ss
  }
  out
}

# ---- the labels of a pass in this session -------------------------------

# Row blocks of x for passes in this session whose single pass is longer
# than an interrupt may wait: each block one .C call of about
# slice_seconds (or of `rows` rows).
# The blocks are cut once per run, one copy of x in all.
local_assigner <- function(x, k, code, rows = NULL) {
  n <- nrow(x)
  if (is.null(rows)) {
    per_row <- (ncol(x) * as.double(k) + 8) * pass_speed$per_unit[code]
    rows <- max(1, min(n, floor(slice_seconds / per_row)))
  }
  starts <- seq(1, n, by = rows)
  blocks <- lapply(starts, function(a) {
    b <- min(n, a + rows - 1)
    x[a:b, , drop = FALSE]
  })
  function(centres) {
    out <- vector("list", length(blocks))
    for (i in seq_along(blocks)) {
      out[[i]] <- block_labels(blocks[[i]], centres, code)
      Sys.sleep(0)  # let R act on an interrupt between blocks
    }
    unlist(out, use.names = FALSE)
  }
}

# The labels of the rows of `block` against `centres`: the first pass of a
# call of one pass (its centre update and sums are left unused).
block_labels <- function(block, centres, code) {
  k <- nrow(centres)
  .C("ckmeans_c", data = block, n_points = nrow(block), n_dims = ncol(block),
     centres = centres, n_clusters = k, labels = integer(nrow(block)),
     max_iter = 1L, sizes = integer(k), within_ss = double(k),
     metric = code, NAOK = TRUE, PACKAGE = "Olvara")$labels
}
