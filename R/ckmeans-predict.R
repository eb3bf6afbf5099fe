# predict() of a ckmeans result: new points assigned to its centres, or
# their distances to them, by the library's own rule.

#' Assign new points to the clusters of a ckmeans result
#'
#' Each row of `newdata` goes to the nearest centre of `object` under the
#' distance `object` was fitted with; of several centres at the same
#' distance the lowest-numbered one wins. The distances are those of the
#' compiled library, to the bit, so on the points of a run that settled the
#' prediction is the fitted `cluster`. (After a run that stopped at
#' `iter.max` the last labels were found against the centres before their
#' last move, so they can differ.) Under `"correlation"` the rows of
#' `newdata` are centred on their means first, as the data were. Under
#' `"l1"` the points and centres are scaled by a power of two as in
#' [ckmeans()] and the distances brought back to the units of the data.
#' Under the correlation distances a point (or centre) so small or so large
#' that its sum of squares would underflow or overflow is first multiplied
#' by a power of two of its own, which changes none of its distances.
#'
#' @param object A result of [ckmeans()].
#' @param newdata A numeric, integer or logical matrix, a data frame, a
#'   sparse `Matrix`, an `ExpressionSet` or a `SummarizedExperiment` (as
#'   [ckmeans()] takes them) with the columns of the clustered data, or one
#'   point as a numeric vector; newdata with the features as rows and the
#'   points as columns is an error that says to pass `t(newdata)`. When both have column
#'   names (for a vector: names), the columns of `newdata` are matched by
#'   name (other columns are dropped). Without `newdata`, the fitted
#'   clusters.
#' @param type `"cluster"` for the nearest centre of every point,
#'   `"distances"` for the distance of every point to every centre.
#' @param assay For a `SummarizedExperiment` `newdata`, the assay to take
#'   (a name or number; the first by default).
#' @param ... Ignored.
#' @returns With `type = "cluster"`, an integer vector of cluster numbers
#'   named by the row names of `newdata`; `NA` for a point that no centre
#'   can take (every distance NaN or infinite, for example an all-zero row
#'   under the correlation distances, or a centre of an empty cluster), with
#'   a warning. With `type = "distances"`, a matrix with a row for every
#'   point and a column for every centre, named as `newdata`'s rows and the
#'   centres; the distances are those the clustering compared (so squared
#'   Euclidean ones under `"euclidean"`), `NaN` where undefined.
#' @export
#' @examples
#' km <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4])
#' predict(km, iris[c(10, 60, 110), ])
#' identical(predict(km, iris[, 1:4]), km$cluster)
#' # one flower as a named vector, and its distances to the three centres
#' predict(km, unlist(iris[75, 1:4]))
#' predict(km, unlist(iris[75, 1:4]), type = "distances")
predict.ckmeans <- function(object, newdata, type = c("cluster", "distances"),
                            assay = NULL, ...) {
  type <- match_choice(type, "type")
  centers <- object$centers
  if (!is.matrix(centers) || !is.double(centers) || nrow(centers) < 1L ||
      !isTRUE(object$distance %in% ckmeans_distances))
    stop_arg("object", "must be a result of ckmeans()")
  if (missing(newdata)) {
    if (type == "distances")
      stop_arg("newdata", "must be given for type = \"distances\" (the result ",
               "does not keep the data)")
    return(object$cluster)
  }
  distance <- object$distance
  p <- ncol(centers)
  newdata <- unwrap_container(newdata, "newdata", assay, "predict")
  if ((is.numeric(newdata) || is.logical(newdata)) && is.null(dim(newdata)) &&
      !is.object(newdata) && p > 1L) {
    # one point
    if (length(newdata) != p)
      stop_arg("newdata", "as a vector is one point and must have ", p,
               " values, as the centres have, not ", length(newdata))
    newdata <- matrix(as.double(newdata), 1L, dimnames = list(NULL, names(newdata)))
  }
  check_orientation(newdata, centers)
  if (!is.null(cn <- colnames(centers)) && !is.null(colnames(newdata))) {
    missing_cols <- setdiff(cn, colnames(newdata))
    if (length(missing_cols))
      stop_arg("newdata", "must have every column of the clustered data (under ",
               "the same names, or no column names to take them by position); ",
               "'newdata' lacks the column(s) ", name_rows(seq_along(missing_cols),
                                                          missing_cols))
    if (!identical(colnames(newdata), cn)) newdata <- newdata[, cn, drop = FALSE]
  }
  shift_for <- if (distance == "l1") {
    rule <- shift_rule("l1", 0, 0)
    mc <- largest_abs(centers[stats::complete.cases(centers), , drop = FALSE])
    function(m) rule(max(m, mc))
  }
  pts <- as_points(newdata, "newdata", shift_for = shift_for, fn = "predict")
  newdata <- pts$x
  shift <- pts$shift
  if (ncol(newdata) != p)
    stop_arg("newdata", "must have ", p, " columns, as the centres have, not ",
             ncol(newdata))
  if (distance == "correlation") newdata <- centre_rows(newdata)
  code <- metric_code(distance)
  # (the correlation distances need no shift of the whole: each row is
  # brought into range below, and the centres of a fit are in range)
  if (distance %in% c("euclidean") &&
      !is.null(rule <- shift_rule(distance, nrow(newdata), p))) {
    ok <- stats::complete.cases(centers)
    shift <- rule(max(pts$largest, largest_abs(centers[ok, , drop = FALSE])))
    if (shift != 0L) newdata <- times_pow2(newdata, shift)
  }
  if (shift != 0L) centers <- times_pow2(centers, shift)
  # The correlation distances do not depend on the scale of a point or of
  # a centre: a row whose sum of squares would underflow or overflow is
  # brought into range by a power of two of its own, which changes none of
  # its distances.
  if (code == 1L || code == 4L) {
    newdata <- rescale_rows(newdata)
    centers <- rescale_rows(centers)
  }
  n <- nrow(newdata)
  if (type == "distances") {
    d <- distances_to_centres(newdata, centers, code)
    if (shift != 0L && distance == "euclidean") d <- times_pow2(d, -2L * shift)
    if (shift != 0L && distance == "l1") d <- times_pow2(d, -shift)
    dimnames(d) <- list(rownames(newdata), rownames(centers))
    return(d)
  }
  cluster <- integer(n)
  if (n > 0L) {
    # One pass against the fixed centres: the labels of pass 1 are exactly
    # the library's nearest-centre rule.
    cluster <- block_labels(newdata, centers, code)
    out <- cluster < 0L
    cluster[out] <- NA_integer_
    if (any(out))
      warn_unassigned(sum(out), sprintf(" (predict(): rows %s of 'newdata')",
                                        name_rows(which(out), rownames(newdata))))
  }
  if (!is.null(rn <- rownames(newdata))) names(cluster) <- rn
  cluster
}

# newdata with the features as columns where the centres have them as
# rows, the way round that ckmeans() takes an expression matrix and its
# transpose: the error says to transpose it.
check_orientation <- function(newdata, centers) {
  d <- dim(newdata)
  if (length(d) != 2L) return(invisible())
  p <- ncol(centers)
  cn <- colnames(centers)
  by_names <- !is.null(cn) && !is.null(colnames(newdata)) &&
    !all(cn %in% colnames(newdata)) && !is.null(rownames(newdata)) &&
    all(cn %in% rownames(newdata))
  by_shape <- (is.null(cn) || is.null(colnames(newdata))) && d[2L] != p && d[1L] == p
  if (by_names || by_shape)
    stop_arg("newdata", sprintf(paste(
      "has the %d features of the centres as its rows and %d points as its",
      "columns: pass t(newdata) (the points must be rows, as in the clustered data)"),
      p, d[2L]))
  invisible()
}

# Each row whose largest absolute value lies outside [2^-400, 2^400],
# multiplied by the power of two that brings it into [1, 2).
rescale_rows <- function(x) {
  r <- row_largest_abs(x)
  far <- which(r > 0 & is.finite(r) & (r < 2^-400 | r > 2^400))
  if (!length(far)) return(x)
  e <- vapply(r[far], binary_exponent, 0L)
  for (j in seq_along(far)) x[far[j], ] <- times_pow2(x[far[j], ], -e[j])
  x
}
