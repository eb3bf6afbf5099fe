# The objective of a ckmeans() fit under its own distance, the distances
# behind predict(type = "distances"), and the check for fits that the
# whole-number distances have collapsed. Every distance is formed as the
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
  column <- if (is.null(rows)) function(l) x[, l] else function(l) x[rows, l]
  p <- ncol(x)
  if (code == 1L || code == 4L) {
    sxy <- 0
    if (is.null(sxx)) sxx <- sum_squares(column, p)
    if (is.null(syy)) syy <- sum_squares(centre, p)
    for (l in seq_len(p)) sxy <- sxy + column(l) * centre(l)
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
  s <- 0
  for (l in seq_len(p)) {
    v <- column(l)
    s <- s + v * v
  }
  s
}

row_sum_squares <- function(x) sum_squares(function(l) x[, l], ncol(x))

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
# Points with a negative label belong to no cluster.
within_distances <- function(x, labels, centres, k, code, sxx = NULL) {
  centres <- matrix(centres, k)
  ok <- labels > 0L
  all_in <- all(ok)
  rows <- if (all_in) NULL else which(ok)
  lab <- labels[ok]
  syy <- NULL
  if (code == 1L || code == 4L) {
    # every point of a cluster meets the same centre: its sum of squares
    # once per cluster
    syy <- row_sum_squares(centres)[lab]
    if (!is.null(sxx) && !all_in) sxx <- sxx[rows]
  }
  d <- lib_distances(x, rows, function(l) centres[lab, l], code, sxx, syy)
  out <- double(k)
  if (length(lab)) {
    s <- rowsum(d, lab, reorder = FALSE)
    out[as.integer(rownames(s))] <- s[, 1L]
  }
  out
}

# The sum over clusters, in cluster order from +0.0.
ordered_sum <- function(v) {
  s <- 0
  for (a in v) s <- s + a
  s
}

# The start ckmeans() keeps: the fewest unassigned points, then the smallest
# objective, the first of equal ones. Under "euclidean" the objective is the
# kmeans() criterion sum(within_ss), so that the kept start is the one
# kmeans() keeps; under the other distances it is the sum of the distances,
# computed only for the starts still in the running. Returns the index and,
# when it was computed, the kept start's within-cluster distances.
pick_start <- function(runs, x, code) {
  unassigned <- vapply(runs, function(z) sum(z$labels < 0L), 0L)
  cand <- which(unassigned == min(unassigned))
  if (length(cand) == 1L) return(list(index = cand, withindist = NULL))
  best <- cand[1L]
  best_wd <- NULL
  best_obj <- NULL
  # the points' sums of squares are the same in every start
  sxx <- if (code == 1L || code == 4L) row_sum_squares(x)
  for (i in cand) {
    z <- runs[[i]]
    if (code == 2L) {
      obj <- sum(z$within_ss)
      wd <- NULL
    } else {
      wd <- within_distances(x, z$labels, z$centres, length(z$sizes), code, sxx)
      obj <- ordered_sum(wd)
    }
    if (is.null(best_obj) || isTRUE(obj < best_obj)) {
      best <- i; best_obj <- obj; best_wd <- wd
    }
  }
  list(index = best, withindist = best_wd)
}

# Under the whole-number distances ("manhattan", "abspearson") many points
# lie at exactly the same distance from several centres, and the
# lowest-numbered centre takes them all. For a fit with an empty cluster or
# all but a few points in one cluster, the message that explains it; NULL
# when the fit is not of that kind or, under "manhattan", when most
# coordinate differences to the centres are 1 or more (then the truncation
# is not what shaped the fit).
truncation_message <- function(x, cluster, centers, sizes, distance) {
  if (!distance %in% c("manhattan", "abspearson")) return(NULL)
  k <- length(sizes)
  n_in <- sum(sizes)
  if (k < 2L || n_in < 2L) return(NULL)
  few <- floor(0.05 * n_in)
  if (!any(sizes == 0L) && n_in - max(sizes) > few) return(NULL)
  what <- if (any(sizes == 0L)) "empty clusters" else "all but a few points in one cluster"
  if (distance == "abspearson")
    return(sprintf(paste(
      "%s: \"abspearson\" is the whole part of the \"pearson\" distance and takes only",
      "the values 0, 1 and 2, so most points lie at the same distance from several",
      "centres and the lowest-numbered one takes them; use distance = \"correlation\"",
      "or \"pearson\""), what))
  ok <- which(!is.na(cluster))
  lab <- cluster[ok]
  below <- 0
  for (l in seq_len(ncol(x)))
    below <- below + sum(abs(x[ok, l] - centers[lab, l]) < 1)
  share <- below / (length(ok) * ncol(x))
  if (share <= 0.5) return(NULL)
  sprintf(paste(
    "%s: \"manhattan\" adds the whole parts of the coordinate differences, and",
    "%.0f%% of the differences between the points and their centres are below 1 and",
    "count as 0, so many points lie at the same distance from several centres and",
    "the lowest-numbered one takes them; rescale 'x' (for example x * 100) or use",
    "another distance"), what, 100 * share)
}
