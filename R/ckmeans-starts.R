# The starts of ckmeans(): the draws for every start, made in the calling
# session before any run (so that where the runs happen cannot change the
# result), the rows unique() keeps, and k-means++ seeding.

# What every start needs, drawn in this session before any run so that
# where the runs happen cannot change the result: for init = "random" the
# centres themselves (the draws of stats::kmeans), for "kmeans++" the first
# row and the k - 1 uniform numbers that the seeding consumes.
plan_starts <- function(x, k, nstart, init) {
  n <- nrow(x)
  if (init == "random") {
    if (nstart == 1L) {
      centres <- x[sample.int(n, k), , drop = FALSE]
      if (!anyDuplicated(centres)) return(list(list(centres = centres)))
    }
    keep <- distinct_rows(x)
    m <- length(keep)
    if (m < k) too_few_distinct(x, k)
    lapply(seq_len(nstart), function(i)
      list(centres = x[keep[sample.int(m, k)], , drop = FALSE]))
  } else {
    lapply(seq_len(nstart), function(i)
      list(first = sample.int(n, 1L), u = stats::runif(k - 1L)))
  }
}

# The starting centres of a task, or NULL when k-means++ ran out of rows
# that differ from the ones taken.
start_centres <- function(task, x, k, code) {
  if (!is.null(task$centres)) return(task$centres)
  taken <- seed_plus_plus(x, k, code, task$first, task$u)
  if (anyNA(taken)) NULL else x[taken, , drop = FALSE]
}

# The rows that unique(x) keeps, in order, found without pasting every
# row into a string. unique() compares rows by their 15-digit text, so
# rows may count as copies without being equal; but two rows can only be
# copies when their first values are within a few units of the 15th digit,
# so the text is formed for those rows alone (none, for continuous data).
distinct_rows <- function(x) {
  n <- nrow(x)
  if (n < 2L) return(seq_len(n))
  if (ncol(x) == 1L) return(which(!duplicated(x[, 1L])))
  v <- x[, 1L]
  o <- order(v, method = "radix")
  s <- v[o]
  # sorted, so the gaps are >= 0; a first test against the sum of the two
  # magnitudes (never below the larger one) leaves few pairs for the exact
  # test against the larger
  gap <- s[-1L] - s[-n]
  a <- abs(s)
  close <- gap <= 1e-12 * (a[-1L] + a[-n])
  if (!any(close)) return(seq_len(n))
  i <- which(close)
  close[i] <- gap[i] <= 1e-12 * pmax(a[i + 1L], a[i])
  if (!any(close)) return(seq_len(n))
  near <- sort(o[c(close, FALSE) | c(FALSE, close)])
  copy <- logical(n)
  copy[near] <- duplicated(x[near, , drop = FALSE])
  which(!copy)
}

# k-means++ seeding: k row indices, the first one `first`, each further one
# drawn with probability proportional to its distance (under the metric
# code) to the nearest row taken so far, by the uniform numbers u: the
# first row whose running sum of weights exceeds u * (sum of weights).
# Rows equal to a taken row never weigh anything; when no row weighs
# anything (whole-number distances may all be 0) the next is drawn evenly
# among the rows that equal no taken row. NA in place of the indices when
# there are no such rows left.
seed_plus_plus <- function(x, k, code, first = sample.int(nrow(x), 1L),
                           u = stats::runif(k - 1L)) {
  n <- nrow(x)
  taken <- integer(k)
  taken[1L] <- first
  if (k < 2L) return(taken)
  centre <- NULL
  rows <- NULL
  if (code == 2L) {
    centre <- colMeans(x)
    # the rows' sums of squares about the column means
    rows <- lib_distances(x, NULL, function(l) centre[l], 2L)
  } else if (code == 1L || code == 4L) {
    rows <- sqrt(row_sum_squares(x))
  }
  nearest <- NULL
  # x is finite, so the products need not be scanned for NaN first
  op <- options(matprod = "blas")
  on.exit(options(op))
  rows_max <- if (!is.null(rows)) max(rows)
  hit <- NULL
  hit_upto <- 0L
  for (j in 2:k) {
    d <- row_distances(x, x[taken[j - 1L], ], code, rows, centre, rows_max)
    if (is.null(nearest)) {
      nearest <- d
      # pmin(nearest, d, na.rm = TRUE), in place, for the few rows that move
      # (a NaN distance never moves a row, a NaN nearest always does)
      na_rows <- which(is.na(nearest))
    } else {
      moved <- which(d < nearest)
      if (length(na_rows)) {
        moved <- sort.int(c(moved, na_rows[!is.na(d[na_rows])]))
        na_rows <- na_rows[is.na(d[na_rows])]
      }
      nearest[moved] <- d[moved]
    }
    nearest[taken[j - 1L]] <- 0
    cs <- cumsum(nearest)
    if (!is.finite(cs[n])) {  # rows at an infinite distance weigh nothing
      w <- nearest
      w[!is.finite(w)] <- 0
      cs <- cumsum(w)
    }
    if (cs[n] > 0) {
      taken[j] <- first_above(cs, u[j - 1L] * cs[n])
    } else {
      # the rows equal to a taken row, extended by the rows taken since the
      # last time (not formed again for every taken row at every seed)
      if (j - 1L > hit_upto) {
        more <- rows_equal_any(x, taken[(hit_upto + 1L):(j - 1L)])
        hit <- if (is.null(hit)) more else hit | more
        hit_upto <- j - 1L
      }
      fresh <- which(!hit)
      if (!length(fresh)) return(rep(NA_integer_, k))
      taken[j] <- fresh[max(1L, ceiling(u[j - 1L] * length(fresh)))]
    }
  }
  taken
}

# The first index i of the non-decreasing cs with cs[i] > target, by halving
# (cs[length(cs)] > target).
first_above <- function(cs, target) {
  lo <- 0L
  hi <- length(cs)
  while (hi - lo > 1L) {
    mid <- (lo + hi) %/% 2L
    if (cs[mid] > target) hi <- mid else lo <- mid
  }
  hi
}

rows_equal_any <- function(x, idx) {
  hit <- logical(nrow(x))
  for (i in idx) {
    same <- x[, 1L] == x[i, 1L]
    for (l in seq_len(ncol(x))[-1L]) same <- same & x[, l] == x[i, l]
    hit <- hit | same
  }
  hit
}

# The distance from every row of x to the point y under the metric code, as
# a weight for the seeding, in one read of x. Under code 3 (whole numbers)
# it is the library's distance itself; under the others it is formed from
# products, which round otherwise than the library's sums but are
# weights only. rows: the rows' sums of
# squares about `centre` (code 2) or the roots of their sums of squares
# (codes 1 and 4). Under code 2 the squared distance is
# |x - c|^2 - 2 (x - c).(y - c) + |y - c|^2 about c = `centre` (the column
# means), whose rounding stays small against the distances for data far
# from zero, with the product taken as x.(y - c) - c.(y - c) so that x is
# read once and not copied. Differences below a few rounding errors count
# as 0, so that a copy of y, whose distance can round to just above 0,
# weighs nothing.
row_distances <- function(x, y, code, rows, centre, rows_max) {
  if (code == 2L) {
    u <- y - centre
    uu <- sum(u * u)
    cu <- sum(centre * u)
    d <- rows - 2 * drop(x %*% u) + (2 * cu + uu)
    eps16 <- 16 * .Machine$double.eps
    # Each rounded step of the bound is monotone in rows, so no row's bound
    # exceeds the one formed from the largest rows: only the rows below that
    # are tested against their own.
    low <- which(d < eps16 * (rows_max + uu + abs(cu)))
    low <- low[d[low] < eps16 * (rows[low] + uu + abs(cu))]
    d[low] <- 0
    return(d)
  }
  if (code == 1L || code == 4L) {
    d <- 1 - drop(x %*% y) / (rows * sqrt(sum(y * y)))
    if (code == 4L) return(abs(trunc(d)))
    d[d < 8 * .Machine$double.eps] <- 0
    return(d)
  }
  lib_distances(x, NULL, function(l) y[l], code)
}
