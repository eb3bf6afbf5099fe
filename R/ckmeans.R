# The metric codes of ckmeans_c, in the order of the library's table in
# src/kernels.h (1 pearson, 2 euclidean, 3 manhattan, 4 absolutepearson).
distance_codes <- c(pearson = 1L, euclidean = 2L, manhattan = 3L, abspearson = 4L)

#' K-means clustering under four distances
#'
#' Partitions the rows of `x` by batch k-means (Lloyd's algorithm): every
#' pass assigns each point to its nearest centre under `distance` and then
#' moves each centre to the mean of its points, until a pass changes no label
#' or `iter.max` passes have run.
#'
#' @param x A numeric matrix, or a data frame of numeric columns; rows are
#'   points. A numeric vector is one column.
#' @param centers A matrix of starting centres (one row per cluster, as many
#'   columns as `x`), or the number of clusters k.
#' @param iter.max The largest number of passes.
#' @param distance The distance from a point to a centre:
#'   * `"euclidean"`: the squared Euclidean distance;
#'   * `"pearson"`: one minus the uncentred correlation,
#'     \eqn{1 - \sum xy / (\sqrt{\sum x^2}\sqrt{\sum y^2})};
#'   * `"manhattan"`: the sum of the absolute differences, each truncated to
#'     a whole number;
#'   * `"abspearson"`: the whole part of the absolute value of `"pearson"`.
#' @param nstart With `centers` a number, the number of random starts; the
#'   run with the smallest total within-cluster sum of squares is kept (the
#'   first of equal ones). Ignored when `centers` is a matrix.
#' @param init With `centers` a number, how the starting centres are chosen:
#'   `"random"`, k rows of `x` drawn as [stats::kmeans()] draws them, or
#'   `"kmeans++"`, k-means++ seeding under `distance`.
#' @param cl How to run the starts when `nstart` > 1: `NULL` or `1` in this R
#'   session; a number of cores (forked workers through
#'   [parallel::mclapply()], or a temporary socket cluster on Windows); or a
#'   cluster made by [parallel::makeCluster()].
#'
#' @details
#' With `centers` a number, `init = "random"` draws the starting centres
#' exactly as [stats::kmeans()] does: with `nstart = 1`, k rows of `x`
#' (redrawn among the distinct rows if they repeat a row), otherwise k of
#' the distinct rows `unique(x)` for every start. So `set.seed(s)` before
#' `ckmeans(x, k, distance = "euclidean")` and before
#' `kmeans(x, k, algorithm = "Lloyd")` gives the same starting centres and the
#' same clustering. `init = "kmeans++"` takes a first row at random and every
#' further row with probability proportional to its distance (under
#' `distance`; for `"euclidean"` the squared Euclidean distance, as usual) to
#' the nearest row already taken; when every remaining row is at distance 0
#' the next one is taken uniformly among the rows not yet taken.
#'
#' All starting centres of all `nstart` starts are drawn in the calling
#' session from its random number stream before any run, and a run itself
#' draws no random numbers. The result therefore follows [set.seed()] and is
#' identical whether the starts run in sequence or in parallel through `cl`,
#' with any number of workers.
#'
#' The within-cluster sums of squares are always squared Euclidean, whatever
#' `distance` is, and the kept start is the one with the smallest sum.
#'
#' Differences from `kmeans(algorithm = "Lloyd")`: `iter` counts the passes
#' that ran, so a run that reached the limit reports `iter.max` (where
#' [stats::kmeans()] reports `iter.max + 1`); `ifault` is `0L` rather than
#' `NULL` after a normal run; with k = 1 [stats::kmeans()] switches to
#' MacQueen's algorithm, which can report another `iter`; duplicated
#' starting centres are allowed (the later copy ends up as an empty cluster,
#' with a warning). Under `"euclidean"` with the same starting centres the
#' two give the same `cluster`, `centers`, `withinss`, `size`, `totss` and, for
#' a run that settled, `iter`, to the bit.
#'
#' A point whose distance to every centre is undefined or infinite (for
#' example an all-zero row under the correlation distances) belongs to no
#' cluster: its `cluster` is `NA`, it counts in no size, centre or sum of
#' squares, and `totss` is taken over the other points.
#'
#' @returns An object of class `c("ckmeans", "kmeans")`, a list with
#'   \item{cluster}{the cluster of each point, `1` to `k`, or `NA`, named by
#'     the row names of `x`;}
#'   \item{centers}{the matrix of final centres, rows named `1` to `k`, with
#'     the column names of `x`; an empty cluster's centre is `NaN`;}
#'   \item{totss}{the total sum of squares about the mean of the assigned
#'     points;}
#'   \item{withinss}{the squared Euclidean within-cluster sum of squares of
#'     each cluster;}
#'   \item{tot.withinss}{their sum;}
#'   \item{betweenss}{`totss - tot.withinss`;}
#'   \item{size}{the number of points in each cluster;}
#'   \item{iter}{the number of passes that ran;}
#'   \item{ifault}{`0L`, or `2L` when the passes did not settle;}
#'   \item{distance}{the distance used;}
#'   \item{converged}{`TRUE` when the last pass changed no label.}
#'
#'   Methods: [print()][print.ckmeans], [fitted()][stats::fitted.kmeans]
#'   (inherited from `"kmeans"`), [predict()][predict.ckmeans] and
#'   [plot()][plot.ckmeans].
#'
#' @seealso [stats::kmeans()], [predict.ckmeans()], [plot.ckmeans()]
#' @export
#' @examples
#' x <- iris[, 1:4]
#' set.seed(1)
#' km <- ckmeans(x, 3, nstart = 5)
#' km
#' table(km$cluster, iris$Species)
#'
#' # the same starting centres as stats::kmeans(), the same clustering
#' set.seed(2); a <- ckmeans(x, 3)
#' set.seed(2); b <- kmeans(x, 3, algorithm = "Lloyd")
#' identical(a$cluster, b$cluster)
#'
#' # under the correlation distance, from given centres
#' ckmeans(x, x[c(1, 51, 101), ], distance = "pearson")$size
ckmeans <- function(x, centers, iter.max = 10L,
                    distance = c("euclidean", "pearson", "manhattan", "abspearson"),
                    nstart = 1L, init = c("random", "kmeans++"), cl = NULL) {
  x <- as_data_matrix(x, "x")
  distance <- match_choice(distance, "distance")
  init <- match_choice(init, "init")
  n <- nrow(x)
  if (n < 1L) stop_arg("x", "must have at least one row")
  if (ncol(x) < 1L) stop_arg("x", "must have at least one column")
  if (missing(centers)) stop_arg("centers", "must be a number or a matrix")
  # The library writes the pass count iter.max + 1 into an int.
  iter.max <- check_count(iter.max, "iter.max", hi = max_count - 1)
  nstart <- check_count(nstart, "nstart")
  check_cl(cl)
  code <- distance_codes[[distance]]

  if (length(centers) == 1L && is.null(dim(centers))) {
    k <- check_count(centers, "centers")
    if (k > n)
      stop_arg("centers", "(the number of clusters, ", k,
               ") is more than the number of rows of 'x' (", n, ")")
    starts <- draw_starts(x, k, nstart, init, code)
  } else {
    starts <- list(as_centres(centers, x))
  }

  runs <- run_starts(starts, x, iter.max, code, cl)
  best <- 1L
  best_ss <- sum(runs[[1L]]$within_ss)
  for (i in seq_along(runs)[-1L]) {
    ss <- sum(runs[[i]]$within_ss)
    if (ss < best_ss) { best <- i; best_ss <- ss }
  }
  make_ckmeans(runs[[best]], x, iter.max, distance)
}

as_centres <- function(centers, x) {
  if (is.data.frame(centers) || is.matrix(centers)) {
    centers <- as_data_matrix(centers, "centers")
  } else if (is.numeric(centers) && ncol(x) == 1L) {
    centers <- as_data_matrix(centers, "centers")
  } else {
    stop_arg("centers", "must be a number or a numeric matrix")
  }
  if (ncol(centers) != ncol(x))
    stop_arg("centers", "must have as many columns as 'x' (", ncol(x),
             "), not ", ncol(centers))
  if (nrow(centers) < 1L) stop_arg("centers", "must have at least one row")
  if (nrow(centers) > nrow(x))
    stop_arg("centers", "has more rows (", nrow(centers),
             ") than 'x' has points (", nrow(x), ")")
  centers
}

check_cl <- function(cl) {
  if (is.null(cl) || inherits(cl, "cluster")) return(invisible())
  if (!is.numeric(cl) || length(cl) != 1L || is.na(cl) || cl != trunc(cl) || cl < 1)
    stop_arg("cl", "must be NULL, a number of cores (at least 1) or a cluster ",
             "made by parallel::makeCluster()")
  invisible()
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

# The sum of squares about the column means, as kmeans() takes it
# (sum(scale(x, scale = FALSE)^2)): the same subtractions, squares and sum,
# so the same double, without the second n x p array that scale()'s sweep()
# builds for the means.
total_ss <- function(x) sum((x - rep(colMeans(x), each = nrow(x)))^2)

make_ckmeans <- function(z, x, iter.max, distance) {
  k <- length(z$sizes)
  centers <- matrix(z$centres, k)
  dimnames(centers) <- list(seq_len(k), colnames(x))
  cluster <- z$labels
  unassigned <- cluster < 0L
  cluster[unassigned] <- NA_integer_
  if (!is.null(rn <- rownames(x))) names(cluster) <- rn
  n_out <- sum(unassigned)
  totss <- if (n_out == 0L) total_ss(x)
           else if (n_out < nrow(x)) total_ss(x[!unassigned, , drop = FALSE])
           else 0
  tot.withinss <- sum(z$within_ss)
  converged <- z$max_iter <= iter.max
  if (n_out > 0L)
    warning(sprintf(ngettext(n_out,
      "%d point could not be assigned to any centre (every distance was NaN or infinite); its cluster is NA",
      "%d points could not be assigned to any centre (every distance was NaN or infinite); their cluster is NA"),
      n_out), call. = FALSE, domain = NA)
  if (any(empty <- z$sizes == 0L))
    warning(sprintf(ngettext(sum(empty),
      "empty cluster %s: try a better set of initial centers",
      "empty clusters %s: try a better set of initial centers"),
      paste(which(empty), collapse = ", ")), call. = FALSE, domain = NA)
  if (!converged)
    warning(sprintf(ngettext(iter.max, "did not converge in %d iteration",
                             "did not converge in %d iterations"), iter.max),
            call. = FALSE, domain = NA)
  structure(list(cluster = cluster, centers = centers, totss = totss,
                 withinss = z$within_ss, tot.withinss = tot.withinss,
                 betweenss = totss - tot.withinss, size = z$sizes,
                 iter = min(z$max_iter, iter.max),
                 ifault = if (converged) 0L else 2L,
                 distance = distance, converged = converged),
            class = c("ckmeans", "kmeans"))
}
