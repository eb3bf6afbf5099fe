# The metric codes of ckmeans_c, as the DistanceMetric enum of src/olvara.h
# names them (1 pearson, 2 euclidean, 3 manhattan, 4 absolutepearson).
distance_codes <- c(pearson = 1L, euclidean = 2L, manhattan = 3L, abspearson = 4L)

# The distances of ckmeans(): the library's four, and "correlation", which is
# "pearson" on the rows centred on their means.
ckmeans_distances <- c("euclidean", "pearson", "correlation", "manhattan", "abspearson")

#' K-means clustering under five distances
#'
#' Partitions the rows of `x` by batch k-means (Lloyd's algorithm): every
#' pass assigns each point to its nearest centre under `distance` and then
#' moves each centre to the mean of its points, until a pass changes no label
#' or `iter.max` passes have run.
#'
#' @param x A numeric matrix, or a data frame of numeric columns; rows are
#'   points. A numeric vector is one column.
#' @param centers A matrix of starting centres (one row per cluster, as many
#'   columns as `x`), or the number of clusters k. When both `centers` and
#'   `x` have column names, the columns of `centers` are matched to those of
#'   `x` by name (it is an error when the names differ); otherwise by
#'   position.
#' @param iter.max The largest number of passes.
#' @param distance The distance from a point to a centre:
#'   * `"euclidean"`: the squared Euclidean distance;
#'   * `"pearson"`: one minus the *uncentred* correlation (the cosine of the
#'     angle between point and centre),
#'     \eqn{1 - \sum xy / (\sqrt{\sum x^2}\sqrt{\sum y^2})};
#'   * `"correlation"`: one minus the Pearson correlation coefficient,
#'     `"pearson"` on the rows of `x` (and of a `centers` matrix) centred on
#'     their means;
#'   * `"manhattan"`: the sum of the absolute differences, each truncated to
#'     a whole number;
#'   * `"abspearson"`: the whole part of `"pearson"`, so 0, 1 or 2.
#'
#'   See Distances below.
#' @param nstart With `centers` a number, the number of random starts; the
#'   one kept has the fewest points in no cluster and then the smallest
#'   objective (see Value), the first of equal ones. Ignored when `centers`
#'   is a matrix.
#' @param init With `centers` a number, how the starting centres are chosen:
#'   `"random"`, k rows of `x` drawn as [stats::kmeans()] draws them, or
#'   `"kmeans++"`, k-means++ seeding under `distance`.
#' @param cl More cores for the run: `NULL` or `1` for this R session alone;
#'   a number of workers (forked processes, which share `x` with the session
#'   without copying it; a temporary socket cluster on Windows); or a cluster
#'   made by [parallel::makeCluster()]. With one start (given `centers`, or
#'   `nstart = 1`), or fewer starts than half the workers, the passes of each
#'   start are split by rows over the workers; with more starts, the starts
#'   are spread over the workers, one worker each. Either way the result is
#'   the one this session gives alone, to the bit, with any number of
#'   workers. See Parallel runs.
#' @param algorithm `"Lloyd"` or `"Forgy"`, two names of the one algorithm
#'   offered (batch Lloyd passes), accepted so that calls written for
#'   [stats::kmeans()] run unchanged. Any other value is an error.
#' @param trace `TRUE` or a positive number to report progress over the
#'   starts and passes, as in [stats::kmeans()]; `FALSE` or `0` for none.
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
#' the next one is taken uniformly among the rows not yet taken. Each row
#' after the first takes one uniform number u and is the first row whose
#' running sum of weights exceeds u times their total, so a seed gives other
#' rows than a draw by `sample(prob = )` would.
#'
#' All starting centres of all `nstart` starts are drawn in the calling
#' session from its random number stream before any run, and a run itself
#' draws no random numbers. The result therefore follows [set.seed()] and is
#' identical whether the starts run in sequence or in parallel through `cl`,
#' with any number of workers.
#'
#' Of several starts, the one kept is the one with the fewest points that
#' no centre could take, and among those the one with the smallest
#' objective of its distance, `tot.withindist`. Under `"euclidean"` that is
#' `tot.withinss`, the criterion of [stats::kmeans()], so that both keep the
#' same start.
#'
#' Differences from `kmeans(algorithm = "Lloyd")`: `iter` counts the passes
#' that ran, so a run that reached the limit reports `iter.max` (where
#' [stats::kmeans()] reports `iter.max + 1`); `ifault` is `0L` rather than
#' `NULL` after a normal run; with k = 1 [stats::kmeans()] switches to
#' MacQueen's algorithm, which can report another `iter`; duplicated
#' starting centres are allowed (the later copy ends up as an empty cluster,
#' with a warning). Under `"euclidean"` with the same starting centres the
#' two give the same `cluster`, `centers`, `withinss`, `size` and, for a run
#' that settled, `iter`, to the bit. `totss` is formed from the fit's own
#' sums (the within-cluster sums and the centres) instead of another read of
#' `x`, and agrees with that of [stats::kmeans()] to about 1e-15 relative
#' (1e-13 for millions of points, whose within-cluster sums carry more
#' rounding); for data whose means are far from zero against their spread
#' it is taken from `x`, column by column.
#'
#' A point whose distance to every centre is undefined or infinite (for
#' example an all-zero row under `"pearson"`, or a constant row under
#' `"correlation"`) belongs to no cluster: its `cluster` is `NA`, it counts
#' in no size, centre or sum, and `totss` is taken over the other points.
#'
#' @section Parallel runs:
#' The label of a point depends only on the point and the centres, and the
#' new centres are sums in row order, so a pass can be split by rows: every
#' worker labels its block of rows against the same centres, and the session
#' forms the new centres from all the labels exactly as a single run forms
#' them. The passes of one start split this way give the same result to the
#' bit whatever the number of workers, and `cl` never changes a result.
#' Splitting pays when a pass is long (many clusters, or many rows): each
#' pass costs every worker a copy of its rows for the library, and the
#' centres and labels travel both ways; passes of less than about 20 ms run
#' in the session.
#'
#' A cluster receives `x` once per call: each worker its block of rows when
#' the passes are split, or the whole of `x` when the starts are spread.
#' Every reply of a worker carries the id of the call that asked for it; a
#' reply left in a connection by an interrupted call (the worker finishes
#' what it had started) is read and discarded by the next call, never taken
#' for its answer. A cluster with a stopped or killed worker gives an error
#' saying so; make a new one with [parallel::makeCluster()].
#'
#' A cluster on several machines works the same way and gives the same
#' result: the library gives the same bits on every x86-64 CPU, with or
#' without AVX2. Olvara must be installed on every machine (the error says
#' so when a worker lacks it). There every pass waits for the network, so
#' split passes pay only when each worker's share of a pass takes much longer
#' than sending it the centres and receiving its labels; spread starts send
#' `x` to every worker once. On one machine, `cl = n` (forked workers) is the
#' fastest: nothing is copied to start them, and their sockets send without
#' delay (a cluster made by [parallel::makePSOCKcluster()] replies with the
#' operating system's delayed acknowledgement, tens of milliseconds a pass
#' on Linux).
#'
#' @section Distances:
#' For gene expression profiles (genes as rows, samples as columns) use
#' `distance = "correlation"`: it groups genes whose profiles rise and fall
#' together, whatever their level. `"pearson"` subtracts no mean: on raw
#' expression values, which are all positive, nearly every pair of genes has
#' an uncentred correlation close to 1, and it mostly measures the level.
#' `"correlation"` is exactly `"pearson"` on `x - rowMeans(x)` (and on
#' `centers - rowMeans(centers)` for given centres): the result, centres and
#' sums of squares included, is that of the centred rows.
#'
#' `"manhattan"` and `"abspearson"` are whole numbers. `"manhattan"` drops
#' the fractional part of every coordinate difference before adding it up,
#' so differences below 1 count as nothing and the result depends on the
#' units of `x`; on standardised data most points lie at the same distance
#' from several centres. `"abspearson"` takes only the values 0 (an
#' uncentred correlation above 0), 1 (at most 0) and 2 (exactly -1), so on
#' most data nearly every point is at distance 0 from every centre. A point
#' at the same distance from several centres goes to the lowest-numbered
#' one, so with these distances one cluster can take nearly all points while
#' the others stay empty; `ckmeans()` then warns, naming the clusters and
#' saying why. Rescale `x` (for example
#' `x * 100` before `"manhattan"`), or use `"euclidean"`, `"pearson"` or
#' `"correlation"`. The examples show both distances on a few numbers.
#'
#' @returns An object of class `c("ckmeans", "kmeans")`, a list with
#'   \item{cluster}{the cluster of each point, `1` to `k`, or `NA`, named by
#'     the row names of `x`;}
#'   \item{centers}{the matrix of final centres, rows named `1` to `k`, with
#'     the column names of `x`; an empty cluster's centre is `NaN`;}
#'   \item{totss}{the total sum of squares about the mean of the assigned
#'     points;}
#'   \item{withinss}{the squared Euclidean within-cluster sum of squares of
#'     each cluster, whatever `distance` is;}
#'   \item{tot.withinss}{their sum;}
#'   \item{betweenss}{`totss - tot.withinss`;}
#'   \item{size}{the number of points in each cluster;}
#'   \item{iter}{the number of passes that ran;}
#'   \item{ifault}{`0L`, or `2L` when the passes did not settle;}
#'   \item{distance}{the distance used;}
#'   \item{withindist}{the objective of `distance` in each cluster: the sum
#'     of the distances of its points to its centre, each distance exactly
#'     as the clustering computed it, added in row order; under
#'     `"euclidean"` it is `withinss`;}
#'   \item{tot.withindist}{their sum, by which the kept start is chosen
#'     (`tot.withinss` under `"euclidean"`). Each pass gives every point
#'     the centre at its smallest distance; the centres move to the means of
#'     their points, which lowers this sum further only under
#'     `"euclidean"`, so under the other distances a later pass can raise
#'     it;}
#'   \item{converged}{`TRUE` when the last pass changed no label.}
#'
#'   Under `"correlation"` the centres and the sums of squares are those of
#'   the centred rows.
#'
#'   Methods: [print()][print.ckmeans], [fitted()][stats::fitted.kmeans]
#'   (inherited from `"kmeans"`), [predict()][predict.ckmeans],
#'   [plot()][plot.ckmeans] and `glance()` ([print.ckmeans()]).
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
#' # two rising and two falling profiles, at a low and a high level: the
#' # centred correlation groups them by shape; the uncentred "pearson" puts
#' # the high falling one b2 with the rising ones, by its level
#' prof <- rbind(a1 = 1:4, a2 = 101:104, b1 = 4:1, b2 = 104:101)
#' ckmeans(prof, prof[c("a2", "b1"), ], distance = "correlation")$cluster
#' ckmeans(prof, prof[c("a2", "b1"), ], distance = "pearson")$cluster
#'
#' # what the whole-number distances compute: two points measured against
#' # two centres (a fit on the centres alone keeps them where they are)
#' pts <- rbind(p1 = c(0.9, 0.4), p2 = c(2.5, 1.5), p3 = c(-2.5, 1.5))
#' cen <- rbind(c(0, 0), c(1, 1))
#' fit <- ckmeans(cen, cen, distance = "manhattan")
#' # p1: trunc(0.9) + trunc(0.4) = 0 and trunc(0.1) + trunc(0.6) = 0, a tie;
#' # p2: 2 + 1 = 3 and 1 + 0 = 1; p3: 2 + 1 = 3 and 3 + 0 = 3, a tie
#' predict(fit, pts, type = "distances")
#' # rescaled by 10, the fractions count: p1 is at 13 and 7
#' predict(ckmeans(cen * 10, cen * 10, distance = "manhattan"), pts * 10,
#'         type = "distances")
#' cen <- rbind(c(1, 0), c(0, 1))
#' fit <- ckmeans(cen, cen, distance = "abspearson")
#' predict(fit, pts, type = "distances")  # only 0, 1 or 2
#' predict(ckmeans(cen, cen, distance = "pearson"), pts, type = "distances")
ckmeans <- function(x, centers, iter.max = 10L,
                    distance = c("euclidean", "pearson", "correlation", "manhattan",
                                 "abspearson"),
                    nstart = 1L, init = c("random", "kmeans++"), cl = NULL,
                    algorithm = c("Lloyd", "Forgy"), trace = FALSE) {
  x <- as_data_matrix(x, "x")
  distance <- match_choice(distance, "distance")
  init <- match_choice(init, "init")
  check_algorithm(algorithm)
  check_trace(trace)
  n <- nrow(x)
  if (n < 1L) stop_arg("x", "must have at least one row")
  if (ncol(x) < 1L) stop_arg("x", "must have at least one column")
  if (distance == "correlation" && ncol(x) < 2L)
    stop_arg("x", "must have at least two columns for distance = \"correlation\" ",
             "(a single value has no correlation)")
  if (missing(centers)) stop_arg("centers", "must be a number or a matrix")
  # The library writes the pass count iter.max + 1 into an int.
  iter.max <- check_count(iter.max, "iter.max", hi = max_count - 1)
  nstart <- check_count(nstart, "nstart")
  check_cl(cl)
  code <- metric_code(distance)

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
  if (distance == "correlation") {
    # 1 - Pearson correlation is the uncentred distance between the rows
    # centred on their means.
    x <- centre_rows(x)
    if (!is.null(centers)) centers <- centre_rows(centers)
  }

  runs <- kmeans_runs(x, centers, k, nstart, init, iter.max, code, cl, trace)
  kept <- pick_start(runs, x, code)
  make_ckmeans(runs[[kept$index]], x, iter.max, distance, kept$withindist)
}

# The metric code of the library for each distance of ckmeans().
metric_code <- function(distance) {
  if (distance == "correlation") distance_codes[["pearson"]] else distance_codes[[distance]]
}

centre_rows <- function(x) x - rowMeans(x)

check_algorithm <- function(algorithm) {
  offered <- c("Lloyd", "Forgy")
  if (identical(algorithm, offered)) return(invisible())
  if (is.character(algorithm) && length(algorithm) == 1L && !is.na(algorithm) &&
      !is.na(pmatch(algorithm, offered)))
    return(invisible())
  stop_arg("algorithm", "must be \"Lloyd\" or \"Forgy\" (two names of the same ",
           "algorithm): ckmeans() offers only batch Lloyd passes",
           if (is.character(algorithm) && length(algorithm) == 1L)
             sprintf(", not %s", dQuote(algorithm, FALSE)))
}

# TRUE/FALSE, or a level as in kmeans(): a number, 0 for none.
check_trace <- function(trace) {
  ok <- length(trace) == 1L && !is.na(trace) &&
    (is.logical(trace) || is.numeric(trace) && trace >= 0)
  if (!ok) stop_arg("trace", "must be TRUE, FALSE or a number of at least 0")
  invisible()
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
  centers <- match_columns(centers, x)
  if (nrow(centers) < 1L) stop_arg("centers", "must have at least one row")
  if (nrow(centers) > nrow(x))
    stop_arg("centers", "has more rows (", nrow(centers),
             ") than 'x' has points (", nrow(x), ")")
  centers
}

# Centres with column names take the columns of x by name, as predict()
# does; without names (or when x has none) they are taken by position.
match_columns <- function(centers, x) {
  cn <- dimnames(centers)[[2L]]
  if (is.null(cn)) return(centers)
  xn <- dimnames(x)[[2L]]
  if (is.null(xn) || identical(cn, xn)) return(centers)
  if (anyDuplicated(cn) || anyDuplicated(xn) || !setequal(cn, xn)) {
    only_c <- setdiff(cn, xn)
    only_x <- setdiff(xn, cn)
    stop_arg("centers", "must have the column names of 'x'",
             if (length(only_c)) paste0("; not in 'x': ", quote_names(only_c)),
             if (length(only_x)) paste0("; missing: ", quote_names(only_x)),
             if (!length(only_c) && !length(only_x)) " (each name once)",
             "; remove the names to match the columns by position")
  }
  centers[, xn, drop = FALSE]
}

check_cl <- function(cl) {
  if (is.null(cl) || inherits(cl, "cluster")) return(invisible())
  if (!is.numeric(cl) || length(cl) != 1L || is.na(cl) || cl != trunc(cl) || cl < 1)
    stop_arg("cl", "must be NULL, a number of cores (at least 1) or a cluster ",
             "made by parallel::makeCluster()")
  invisible()
}

# The result of the kept run z. withindist: its within-cluster distances
# when pick_start() has computed them already.
make_ckmeans <- function(z, x, iter.max, distance, withindist = NULL) {
  k <- length(z$sizes)
  centers <- z$centres
  dim(centers) <- c(k, length(centers) %/% k)
  dimnames(centers) <- list(seq_len(k), dimnames(x)[[2L]])
  cluster <- z$labels
  unassigned <- cluster < 0L
  cluster[unassigned] <- NA_integer_
  if (!is.null(rn <- rownames(x))) names(cluster) <- rn
  n_out <- sum(unassigned)
  totss <- total_ss(x, z)
  tot.withinss <- sum(z$within_ss)
  if (is.null(withindist))
    withindist <- run_withindist(z, x, metric_code(distance))
  converged <- z$max_iter <= iter.max
  if (n_out > 0L)
    warning(sprintf(ngettext(n_out,
      "%d point could not be assigned to any centre (every distance was NaN or infinite); its cluster is NA",
      "%d points could not be assigned to any centre (every distance was NaN or infinite); their cluster is NA"),
      n_out),
      if (distance == "correlation") "; a constant row has no correlation" else "",
      call. = FALSE, domain = NA)
  # Under the whole-number distances an empty or swollen cluster comes
  # with the reason and the remedy.
  why <- truncation_message(x, cluster, centers, z$sizes, distance)
  if (any(empty <- z$sizes == 0L))
    warning(sprintf(ngettext(sum(empty), "empty cluster %s: %s", "empty clusters %s: %s"),
                    paste(which(empty), collapse = ", "),
                    if (is.null(why)) "try a better set of initial centers" else why),
            call. = FALSE, domain = NA)
  else if (!is.null(why))
    warning(sprintf("cluster %d holds all but %d of the %d points: %s",
                    which.max(z$sizes), sum(z$sizes) - max(z$sizes), sum(z$sizes), why),
            call. = FALSE, domain = NA)
  if (!converged)
    warning(sprintf(ngettext(iter.max, "did not converge in %d iteration",
                             "did not converge in %d iterations"), iter.max),
            call. = FALSE, domain = NA)
  fit <- list(cluster = cluster, centers = centers, totss = totss,
              withinss = z$within_ss, tot.withinss = tot.withinss,
              betweenss = totss - tot.withinss, size = z$sizes,
              iter = min(z$max_iter, iter.max),
              ifault = if (converged) 0L else 2L,
              distance = distance, withindist = withindist,
              tot.withindist = sum(withindist), converged = converged)
  # (class<- rather than structure(): a tenth of the time, which counts in
  # small calls)
  class(fit) <- c("ckmeans", "kmeans")
  fit
}
