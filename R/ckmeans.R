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
    centers <- NULL
  } else {
    centers <- as_centres(centers, x)
    k <- nrow(centers)
  }

  runs <- kmeans_runs(x, centers, k, nstart, init, iter.max, code, cl)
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

make_ckmeans <- function(z, x, iter.max, distance) {
  k <- length(z$sizes)
  centers <- matrix(z$centres, k)
  dimnames(centers) <- list(seq_len(k), colnames(x))
  cluster <- z$labels
  unassigned <- cluster < 0L
  cluster[unassigned] <- NA_integer_
  if (!is.null(rn <- rownames(x))) names(cluster) <- rn
  n_out <- sum(unassigned)
  totss <- total_ss(x, unassigned)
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
