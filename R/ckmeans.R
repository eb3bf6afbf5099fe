# ckmeans(): its arguments checked, the data centred (under "correlation")
# and brought into range, the runs (ckmeans-run.R), the start kept and the
# result (ckmeans-result.R); the distances and their metric codes.

# The metric codes of ckmeans_c, as the DistanceMetric enum of src/olvara.h
# names them (1 pearson, 2 euclidean, 3 manhattan, 4 abspearson).
distance_codes <- c(pearson = 1L, euclidean = 2L, manhattan = 3L, abspearson = 4L)

# The distances of ckmeans(): the library's four, "correlation", which is
# "pearson" on the rows centred on their means, and "l1", the untruncated
# L1 distance: "manhattan" on data and centres scaled by a power of two
# (see shift_rule()).
ckmeans_distances <- c("euclidean", "pearson", "correlation", "manhattan", "abspearson", "l1")

#' K-means clustering under six distances
#'
#' Partitions the rows of `x` by batch k-means (Lloyd's algorithm): every
#' pass assigns each point to its nearest centre under `distance` and then
#' moves each centre to the mean of its points, until a pass changes no label
#' or `iter.max` passes have run.
#'
#' @param x The data; its **rows** are the points clustered. What
#'   [stats::kmeans()] takes: a numeric, integer or logical matrix, a data
#'   frame of numeric (or logical) columns, a numeric vector (one column), or
#'   a sparse or dense matrix of the Matrix package (made dense, after a
#'   check that the dense copy has at most 2^31 - 1 elements). Also, when
#'   the Biobase or SummarizedExperiment package is installed, an
#'   `ExpressionSet` (its `exprs()`) or a `SummarizedExperiment` (its first
#'   assay, or the one `assay` names). Expression data have the features
#'   (genes) as rows and the samples as columns, so these are clustered by
#'   feature, with a message saying so; to cluster the samples, pass the
#'   transposed matrix, for example `t(Biobase::exprs(eset))`.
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
#'   * `"abspearson"`: the whole part of `"pearson"`, so 0, 1 or 2;
#'   * `"l1"` (a lower-case L and the digit one): the L1 (city-block)
#'     distance, the sum of the absolute differences, untruncated. This is
#'     what amap's `Kmeans(method = "manhattan")` and `dist(method =
#'     "manhattan")` compute.
#'
#'   See Distances below. There is no argument `method`: a call written for
#'   amap with `method = "manhattan"` is an error that points here.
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
#' @param assay For a `SummarizedExperiment` `x`, the assay to cluster: its
#'   name or number (the first by default).
#' @param ... No other arguments are taken: an unknown one is an error that
#'   names it (`method =` says to use `distance =`).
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
#' `"l1"` is the L1 distance as it is usually meant (amap's
#' `"manhattan"`): the sum of the absolute coordinate differences, to the
#' precision of the data. It is computed by the library's `"manhattan"` code
#' on the data and centres multiplied by one power of two, chosen from the
#' data so that the largest value lies between 2^52 and 2^53: a power of two
#' changes no rounding, and at that scale every fraction that the
#' truncation drops is below one unit in the last place of the largest
#' value. So the labels, centres and `withindist` are those of Lloyd's
#' passes under the exact L1 distance with mean centres, up to rounding at
#' the data's own precision, and the centres and sums of squares come back
#' in the units of `x` exactly. (The centres are means, as in all of
#' k-means; the medians that minimise an L1 objective are k-medians.) The
#' precision is that of the largest value of `x`, for all of its rows: rows
#' far smaller than the largest (all their values below about 2^-52 times
#' it) differ from one another by less than that precision and lie at
#' equal distances from every centre, so cluster such rows on their own.
#'
#' `"manhattan"` and `"abspearson"` are whole numbers. `"manhattan"` drops
#' the fractional part of every coordinate difference before adding it up,
#' so differences below 1 count as nothing and the result depends on the
#' units of `x` (for the untruncated distance use `"l1"`); on standardised
#' data most points lie at the same distance from several centres. `"abspearson"` takes only the values 0 (an
#' uncentred correlation above 0), 1 (at most 0) and 2 (exactly -1), so on
#' most data nearly every point is at distance 0 from every centre. A point
#' at the same distance from several centres goes to the lowest-numbered
#' one, so with these distances one cluster can take nearly all points while
#' the others stay empty; `ckmeans()` then warns, naming the clusters and
#' saying why. Rescale `x` (for example
#' `x * 100` before `"manhattan"`), or use `"l1"`, `"euclidean"`,
#' `"pearson"` or `"correlation"`. The examples show both distances on a few
#' numbers.
#'
#' @section Extreme values:
#' Data whose sums of squares would overflow (values beyond about 1e150 for
#' typical sizes) or whose squared differences would underflow (values all
#' below about 1e-138) are multiplied by a power of two for the passes under
#' `"euclidean"`, `"pearson"`, `"correlation"`, `"abspearson"` and `"l1"`,
#' and the results brought back exactly; so the clustering is right at any
#' representable scale, and data of ordinary size keep every bit. Sums of
#' squares that are larger than the largest double are `Inf` (their
#' differences `NaN`), with a warning naming them. Under the correlation
#' distances a row far smaller than the others (all values below 2^-485
#' times the largest) has a sum of squares that underflows: the fit warns,
#' naming the rows, and [predict()][predict.ckmeans] rescales such rows by
#' their own power of two, which changes none of their distances.
#' `"manhattan"` is never rescaled, as its truncation depends on the units.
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
#'   \item{converged}{`TRUE` when the last pass changed no label;}
#'   \item{data.centers}{the cluster means of the rows in the units of `x`:
#'     `centers` except under `"correlation"`, where they are `centers` plus
#'     the mean of the members' row means (the means of the original rows, to
#'     rounding).}
#'
#'   Under `"correlation"` the centres and the sums of squares are those of
#'   the centred rows (the space in which the distance works), as
#'   [print()][print.ckmeans] says; `data.centers` holds the means in the
#'   units of the data.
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
#' # the untruncated L1 distance: p1 is at 1.3 and 0.7
#' predict(ckmeans(cen, cen, distance = "l1"), pts, type = "distances")
#' cen <- rbind(c(1, 0), c(0, 1))
#' fit <- ckmeans(cen, cen, distance = "abspearson")
#' predict(fit, pts, type = "distances")  # only 0, 1 or 2
#' predict(ckmeans(cen, cen, distance = "pearson"), pts, type = "distances")
#'
#' # expression data: genes are rows, so ckmeans() clusters genes
#' if (requireNamespace("Biobase", quietly = TRUE) &&
#'     requireNamespace("ALL", quietly = TRUE)) {
#'   data("ALL", package = "ALL")
#'   top <- ALL[order(-apply(Biobase::exprs(ALL), 1, var))[1:500], ]
#'   set.seed(1)
#'   genes <- ckmeans(top, 4, distance = "correlation", nstart = 5)
#'   print(genes$size)
#'   # the samples: the transposed matrix
#'   samples <- ckmeans(t(Biobase::exprs(top)), 2, nstart = 5)
#'   table(samples$cluster, top$BT)
#' }
ckmeans <- function(x, centers, iter.max = 10L,
                    distance = c("euclidean", "pearson", "correlation", "manhattan",
                                 "abspearson", "l1"),
                    nstart = 1L, init = c("random", "kmeans++"), cl = NULL,
                    algorithm = c("Lloyd", "Forgy"), trace = FALSE, assay = NULL, ...) {
  check_dots(list(...), "ckmeans")
  distance <- match_choice(distance, "distance")
  # Under "l1" the shift is folded into the one copy the conversion makes
  # (see shift_rule()); it is chosen from the data and any given centres.
  shift_for <- if (distance == "l1") {
    rule <- shift_rule("l1", 0, 0)
    mc <- if (!missing(centers)) centre_hint(centers) else 0
    function(m) rule(max(m, mc))
  }
  pts <- as_points(x, "x", assay, shift_for)
  x <- pts$x
  shift <- pts$shift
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
    centers <- as_centres(centers, x, shift)
    k <- nrow(centers)
  }
  levels <- NULL
  if (distance == "correlation") {
    # 1 - Pearson correlation is the uncentred distance between the rows
    # centred on their means. The means are kept for the cluster means in
    # the units of x.
    levels <- rowMeans(x)
    x <- x - levels
    if (!is.null(centers)) centers <- centre_rows(centers)
  }
  if (distance != "l1") {
    # data at the edges of the range of doubles are brought into it
    rule <- shift_rule(distance, n, ncol(x))
    if (!is.null(rule)) {
      # (the centred rows of "correlation" have a largest value of their own)
      big <- if (distance == "correlation") largest_abs(x) else pts$largest
      shift <- rule(max(big, if (!is.null(centers)) largest_abs(centers) else 0))
      if (shift != 0L) {
        x <- times_pow2(x, shift)
        if (!is.null(centers)) centers <- times_pow2(centers, shift)
      }
    }
  }

  runs <- kmeans_runs(x, centers, k, nstart, init, iter.max, code, cl, trace)
  kept <- pick_start(runs, x, code)
  fit <- make_ckmeans(runs[[kept$index]], x, iter.max, distance, kept$withindist, shift)
  if (code == 1L || code == 4L) warn_tiny_rows(fit, x, distance)
  if (!is.null(levels)) fit$data.centers <- add_levels(fit$centers, fit$cluster, levels)
  fit
}

# The cluster means of the rows in their own units under "correlation":
# the mean of a cluster's centred rows plus the mean of their row means.
add_levels <- function(centers, cluster, levels) {
  ok <- !is.na(cluster)
  lev <- double(nrow(centers))
  if (any(ok)) {
    s <- rowsum(levels[ok], cluster[ok], reorder = FALSE)
    lev[as.integer(rownames(s))] <- s[, 1L] / tabulate(cluster[ok], nrow(centers))[
      as.integer(rownames(s))]
  }
  lev[tabulate(cluster[ok], nrow(centers)) == 0L] <- NaN
  centers + lev
}

# The arguments of `...` that fn (ckmeans()) does not take: an error naming
# them; amap's `method` is ckmeans()'s `distance`.
check_dots <- function(dots, fn) {
  if (!length(dots)) return(invisible())
  nm <- names(dots)
  if (is.null(nm)) nm <- character(length(dots))
  if ("method" %in% nm)
    stop(sprintf(paste0(
      "%s() has no argument 'method': choose the distance with 'distance =' ",
      "(one of %s; amap's method = \"manhattan\" is distance = \"l1\" here)"),
      fn, paste(dQuote(ckmeans_distances, FALSE), collapse = ", ")), call. = FALSE)
  bad <- ifelse(nzchar(nm), sQuote(nm, FALSE), "(unnamed)")
  stop(sprintf("%s() has no argument%s %s", fn, if (length(bad) > 1L) "s" else "",
               paste(bad, collapse = ", ")), call. = FALSE)
}

# The largest absolute value of a centres matrix as given, 0 when it is no
# matrix (its checks come later).
centre_hint <- function(centers) {
  if (!(is.matrix(centers) || is.data.frame(centers)) || length(centers) <= 1L) return(0)
  m <- tryCatch(largest_abs(as.matrix(centers)), error = function(e) 0)
  if (is.numeric(m) && length(m) == 1L && !is.na(m)) m else 0
}

# Under the correlation distances a row whose values are all below about
# 2^-485 times the largest has a sum of squares that underflows, so the
# distances of the library are wrong for it (it goes to cluster 1 with a
# distance of -Inf, or to none). Such a row is named; its distances do not
# depend on its scale, so the remedy is to rescale it. Looked for only when
# the fit shows the sign of it.
warn_tiny_rows <- function(fit, x, distance) {
  if (all(is.finite(fit$withindist)) && !anyNA(fit$cluster)) return(invisible())
  r <- row_largest_abs(x)
  tiny <- which(r > 0 & r < 2^-485)
  if (!length(tiny)) return(invisible())
  warning(sprintf(paste(
    "rows %s of 'x' are so small against the others (all values below 2^-485",
    "times the largest) that their sums of squares underflow: their %s",
    "distances are wrong. The distance does not depend on a row's scale, so",
    "give ckmeans() 'x' with those rows rescaled, for example x / apply(abs(x), 1, max)"),
    name_rows(tiny, rownames(x)), dQuote(distance, FALSE)), call. = FALSE, domain = NA)
}

# The metric code of the library for each distance of ckmeans().
metric_code <- function(distance) {
  if (distance == "correlation") distance_codes[["pearson"]]
  else if (distance == "l1") distance_codes[["manhattan"]]
  else distance_codes[[distance]]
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

as_centres <- function(centers, x, shift = 0L) {
  if (is.logical(centers) && is.matrix(centers)) storage.mode(centers) <- "double"
  if (is.data.frame(centers) || is.matrix(centers) ||
      is.numeric(centers) && ncol(x) == 1L) {
    centers <- as_data_matrix(centers, "centers", check_values = FALSE)
    check_finite_rows(centers, "centers")
  } else {
    stop_arg("centers", "must be a number or a numeric matrix")
  }
  if (ncol(centers) != ncol(x))
    stop_arg("centers", "must have as many columns as 'x' (", ncol(x),
             "), not ", ncol(centers))
  centers <- match_columns(centers, x)
  if (shift != 0L) centers <- times_pow2(centers, shift)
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

# cl as ckmeans() takes it: NULL, a number of cores or a cluster (whose
# workers check_cluster() probes when the pool opens).
check_cl <- function(cl) {
  if (is.null(cl) || inherits(cl, "cluster")) return(invisible())
  if (!is.numeric(cl) || length(cl) != 1L || is.na(cl) || cl != trunc(cl) || cl < 1)
    stop_arg("cl", "must be NULL, a number of cores (at least 1) or a cluster ",
             "made by parallel::makeCluster()")
  invisible()
}
