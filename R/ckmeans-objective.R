# The library's distances rebuilt in R, once, for the objective of a
# ckmeans() fit under its own distance (by which the kept start is chosen),
# the distances behind predict(type = "distances") and the k-means++
# weights of the whole-number distance. Every distance is formed as the
# library forms it: each coordinate sum starts at +0.0 and takes its terms in
# column order, one rounded operation at a time. Column-by-column vector
# arithmetic in R does exactly that (sum() and rowSums() would not: they
# accumulate in long double).

# The library's distance from rows `rows` of x (all rows when NULL) to their
# centres, where centre(l) gives coordinate l of the centre: one value for
# all rows, or one value per row. Under the correlation distances sxx (the
# rows' sums of squares) and syy (the centres') may be given: they are the
# same sums the library forms, so they need not be formed again.
lib_distances <- function(x, rows, centre, code, sxx = NULL, syy = NULL) {
  column <- column_reader(x, rows)
  p <- ncol(x)
  if (code == 1L || code == 4L) {
    if (is.null(syy)) syy <- sum_squares(centre, p)
    # one read of each column for both sums (each its own running sum)
    sxy <- 0
    own_sxx <- is.null(sxx)
    if (own_sxx) sxx <- 0
    for (l in seq_len(p)) {
      v <- column(l)
      sxy <- sxy + v * centre(l)
      if (own_sxx) sxx <- sxx + v * v
    }
    # the product of the two roots, as the library takes it
    d <- 1 - sxy / (sqrt(sxx) * sqrt(syy))
    if (code == 4L) abs(trunc(d)) else d
  } else {
    d <- 0
    for (l in seq_len(p)) {
      diff <- column(l) - centre(l)
      d <- d + if (code == 2L) diff * diff else abs(trunc(diff))
    }
    d
  }
}

# Sum of squares of coordinates 1 to p of column(l), added in order.
sum_squares <- function(column, p) {
  add_columns(function(l) {
    v <- column(l)
    v * v
  }, p)
}

row_sum_squares <- function(x) sum_squares(column_reader(x, NULL), ncol(x))

# function(l): rows `rows` (all when NULL) of column l of x, without names.
# x[, l] is the quickest read of a whole column, but with row names it
# copies them into every column and every sum, which takes as long as the
# arithmetic; then the elements are taken by their positions.
column_reader <- function(x, rows) {
  n <- nrow(x)
  if (is.null(rows) && is.null(dimnames(x)[[1L]])) return(function(l) x[, l])
  idx <- if (is.null(rows)) seq_len(n) else rows
  function(l) x[idx + (l - 1L) * n]
}

# n x k matrix: the distance from every row of x to every centre.
distances_to_centres <- function(x, centers, code) {
  k <- nrow(centers)
  d <- matrix(0, nrow(x), k)
  sxx <- if (code == 1L || code == 4L) row_sum_squares(x)
  for (j in seq_len(k))
    d[, j] <- lib_distances(x, NULL, function(l) centers[j, l], code, sxx)
  d
}

# Per cluster, the sum of the distances of its points to its centre, the
# points taken in row order from +0.0 (rowsum() adds in double, in order).
# Points with a negative label belong to no cluster. sxx: the rows' sums of
# squares, when known. (Under "euclidean" the library's within_ss are
# these sums already: see run_withindist().)
within_distances <- function(x, labels, centres, k, code, sxx = NULL) {
  centres <- matrix(centres, k)
  ok <- labels > 0L
  rows <- if (all(ok)) NULL else which(ok)
  if (!is.null(rows) && !is.null(sxx)) sxx <- sxx[rows]
  lab <- labels[ok]
  out <- double(k)
  if (length(lab)) {
    # every point of a cluster meets the same centre: its sum of squares
    # once per cluster
    syy <- if (code == 1L || code == 4L) row_sum_squares(centres)[lab]
    d <- lib_distances(x, rows, function(l) centres[, l][lab], code, sxx, syy)
    s <- rowsum(d, lab, reorder = FALSE)
    out[as.integer(rownames(s))] <- s[, 1L]
  }
  out
}

# term(1) + term(2) + ... + term(p), added in order from +0.0.
add_columns <- function(term, p) {
  s <- 0
  for (l in seq_len(p)) s <- s + term(l)
  s
}

# The within-cluster distances of run z. Under "euclidean" the library's
# own within-cluster sums of squares are that sum already (its terms added
# in row and column order); a run may also bring them along (formed where
# it ran, for example in a worker); otherwise they are formed here.
run_withindist <- function(z, x, code, sxx = NULL) {
  if (code == 2L) return(z$within_ss)
  if (!is.null(z$withindist)) return(z$withindist)
  within_distances(x, z$labels, z$centres, length(z$sizes), code, sxx)
}

# The start ckmeans() keeps: the fewest unassigned points, then the smallest
# objective sum(withindist), the first of equal ones. Under "euclidean" that
# is the kmeans() criterion sum(within_ss), so the kept start is the one
# kmeans() keeps. The objective is formed only for the starts still in the
# running. Returns the index and, when it was formed, the kept start's
# within-cluster distances.
pick_start <- function(runs, x, code) {
  if (length(runs) == 1L) return(list(index = 1L, withindist = NULL))
  unassigned <- vapply(runs, function(z) sum(z$labels < 0L), 0L)
  cand <- which(unassigned == min(unassigned))
  if (length(cand) == 1L) return(list(index = cand, withindist = NULL))
  best <- cand[1L]
  best_wd <- NULL
  best_obj <- NULL
  # the points' sums of squares are the same in every start
  sxx <- if (code == 1L || code == 4L) row_sum_squares(x)
  seen <- integer()
  for (i in cand) {
    z <- runs[[i]]
    # Starts often end in the same clustering, whose objective is known
    # then (under "euclidean" it costs nothing to form).
    if (code != 2L) {
      if (any(vapply(seen, function(j) identical(runs[[j]]$labels, z$labels) &&
                       identical(runs[[j]]$centres, z$centres), logical(1))))
        next
      seen <- c(seen, i)
    }
    wd <- run_withindist(z, x, code, sxx)
    obj <- sum(wd)
    if (is.null(best_obj) || isTRUE(obj < best_obj)) {
      best <- i; best_obj <- obj; best_wd <- wd
    }
  }
  list(index = best, withindist = best_wd)
}
