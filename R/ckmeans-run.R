# The machinery behind ckmeans(): drawing the starting centres, running the
# native passes for every start (in this session or in workers), and the
# total sum of squares.

# Every run of ckmeans(): from the given centres (a matrix) or, with
# centres NULL, from nstart starts of k centres drawn by init. A list of the
# native results, one per start, in the order of the starts. trace: whether
# to report progress.
kmeans_runs <- function(x, centers, k, nstart, init, iter.max, code, cl,
                        trace = FALSE) {
  starts <- if (is.null(centers)) draw_starts(x, k, nstart, init, code)
            else list(centers)
  run_starts(starts, x, iter.max, code, cl)
}

# Every start's centres, drawn here from the session's random numbers before
# any run, so that where the runs happen cannot change the result.
draw_starts <- function(x, k, nstart, init, code) {
  n <- nrow(x)
  if (init == "random") {
    # The draws of stats::kmeans, so that a seed gives the same centres.
    if (nstart == 1L) {
      centers <- x[sample.int(n, k), , drop = FALSE]
      if (!anyDuplicated(centers)) return(list(centers))
    }
    cn <- unique(x)
    if (nrow(cn) < k)
      stop_arg("centers", "(the number of clusters, ", k,
               ") is more than the number of distinct rows of 'x' (", nrow(cn), ")")
    lapply(seq_len(nstart), function(i) cn[sample.int(nrow(cn), k), , drop = FALSE])
  } else {
    # Counting the distinct rows (unique() of a large matrix takes long) is
    # only needed when a seeding took a row twice: k rows without a repeat
    # show that there are enough, and with fewer than k distinct rows every
    # seeding repeats one. It is counted at most once.
    distinct <- NULL
    lapply(seq_len(nstart), function(i) {
      centers <- x[seed_plus_plus(x, k, code), , drop = FALSE]
      if (is.null(distinct) && anyDuplicated(centers)) {
        distinct <<- nrow(unique(x))
        if (distinct < k)
          stop_arg("centers", "(the number of clusters, ", k,
                   ") is more than the number of distinct rows of 'x' (", distinct, ")")
      }
      centers
    })
  }
}

# k-means++ seeding: row indices, each new one drawn with probability
# proportional to its distance to the nearest row taken so far.
seed_plus_plus <- function(x, k, code) {
  n <- nrow(x)
  taken <- integer(k)
  taken[1L] <- sample.int(n, 1L)
  nearest <- rep(Inf, n)
  for (j in seq_len(k)[-1L]) {
    d <- point_distances(x, x[taken[j - 1L], ], code)
    d[is.na(d)] <- Inf
    nearest <- pmin(nearest, d)
    w <- nearest
    w[!is.finite(w)] <- 0
    w[taken[seq_len(j - 1L)]] <- 0
    taken[j] <- if (sum(w) > 0) sample.int(n, 1L, prob = w)
                else resample(seq_len(n)[-taken[seq_len(j - 1L)]])
  }
  taken
}

resample <- function(v) v[sample.int(length(v), 1L)]

# The library's distance from every row of x to the point y, summed over
# the coordinates in order as the library sums them.
point_distances <- function(x, y, code) {
  if (code == 1L || code == 4L) {
    sxy <- 0; sxx <- 0; syy <- 0
    for (l in seq_along(y)) {
      v <- x[, l]
      sxy <- sxy + v * y[l]
      sxx <- sxx + v * v
      syy <- syy + y[l] * y[l]
    }
    d <- 1 - sxy / (sqrt(sxx) * sqrt(syy))
    if (code == 4L) abs(trunc(d)) else d
  } else {
    d <- 0
    for (l in seq_along(y)) {
      diff <- x[, l] - y[l]
      d <- d + if (code == 2L) diff * diff else abs(trunc(diff))
    }
    d
  }
}

# One run of the library from the centres given; only what the result needs
# comes back (the .C result also holds a copy of the data).
run_start <- function(centers, data, iter.max, code) {
  k <- nrow(centers)
  z <- .C("ckmeans_c", data = data, n_points = nrow(data), n_dims = ncol(data),
          centres = centers, n_clusters = k, labels = integer(nrow(data)),
          max_iter = iter.max, sizes = integer(k), within_ss = double(k),
          metric = code, NAOK = TRUE, PACKAGE = "Olvara")
  z[c("labels", "centres", "sizes", "within_ss", "max_iter")]
}

run_starts <- function(starts, x, iter.max, code, cl) {
  if (inherits(cl, "cluster") && length(starts) > 1L)
    return(parallel::parLapply(cl, starts, run_start, data = x,
                               iter.max = iter.max, code = code))
  if (length(starts) == 1L || is.null(cl) || inherits(cl, "cluster") || cl == 1)
    return(lapply(starts, run_start, data = x, iter.max = iter.max, code = code))
  if (.Platform$OS.type == "windows") {
    cl <- parallel::makePSOCKcluster(as.integer(cl))
    on.exit(parallel::stopCluster(cl))
    return(parallel::parLapply(cl, starts, run_start, data = x,
                               iter.max = iter.max, code = code))
  }
  runs <- parallel::mclapply(starts, run_start, data = x, iter.max = iter.max,
                             code = code, mc.cores = as.integer(cl),
                             mc.set.seed = FALSE)
  failed <- vapply(runs, inherits, logical(1), "try-error")
  if (any(failed)) stop(attr(runs[[which(failed)[1L]]], "condition"))
  runs
}

# The sum of squares about the column means of the points not flagged in
# unassigned, as kmeans() takes it (sum(scale(x, scale = FALSE)^2)): the same
# subtractions, squares and sum, so the same double, without the second
# n x p array that scale()'s sweep() builds for the means.
total_ss <- function(x, unassigned) {
  n_out <- sum(unassigned)
  if (n_out == nrow(x)) return(0)
  if (n_out > 0L) x <- x[!unassigned, , drop = FALSE]
  sum((x - rep(colMeans(x), each = nrow(x)))^2)
}
