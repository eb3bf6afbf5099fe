#' Methods for ckmeans results
#'
#' `print()` shows what [stats::kmeans()] shows, followed by the distance and
#' whether the passes settled. `fitted()` is the `"kmeans"` method
#' ([stats::fitted.kmeans()]): each point's centre, or its cluster with
#' `method = "classes"`.
#'
#' @param x A result of [ckmeans()].
#' @param ... Passed on to [print()].
#' @returns `print()` returns `x` invisibly.
#' @seealso [predict.ckmeans()], [plot.ckmeans()]
#' @export
#' @examples
#' km <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4], distance = "manhattan")
#' print(km)
#' head(fitted(km))
print.ckmeans <- function(x, ...) {
  NextMethod()
  cat(sprintf("Distance: %s; %s\n", x$distance,
              if (isTRUE(x$converged))
                sprintf(ngettext(x$iter, "converged after %d pass",
                                 "converged after %d passes"), x$iter)
              else sprintf(ngettext(x$iter, "did not converge in %d pass",
                                    "did not converge in %d passes"), x$iter)))
  if (anyNA(x$cluster))
    cat(sprintf("Points in no cluster (NA): %d\n", sum(is.na(x$cluster))))
  invisible(x)
}

#' Assign new points to the clusters of a ckmeans result
#'
#' Each row of `newdata` goes to the nearest centre of `object` under the
#' distance `object` was fitted with; of several centres at the same
#' distance the lowest-numbered one wins. The distances are those of the
#' native library, to the bit, so on the points of a run that settled the
#' prediction is the fitted `cluster`. (After a run that stopped at
#' `iter.max` the last labels were found against the centres before their
#' last move, so they can differ.)
#'
#' @param object A result of [ckmeans()].
#' @param newdata A numeric matrix or data frame with the columns of the
#'   clustered data. When both have column names, the columns of `newdata`
#'   are matched by name (other columns are dropped). Without `newdata`, the
#'   fitted clusters.
#' @param ... Ignored.
#' @returns An integer vector of cluster numbers named by the row names of
#'   `newdata`; `NA` for a point that no centre can take (every distance
#'   NaN or infinite, for example an all-zero row under the correlation
#'   distances, or a centre of an empty cluster), with a warning.
#' @export
#' @examples
#' km <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4])
#' predict(km, iris[c(10, 60, 110), ])
#' identical(predict(km, iris[, 1:4]), km$cluster)
predict.ckmeans <- function(object, newdata, ...) {
  if (missing(newdata)) return(object$cluster)
  centers <- object$centers
  if (!is.matrix(centers) || !is.double(centers) || nrow(centers) < 1L ||
      !isTRUE(object$distance %in% names(distance_codes)))
    stop_arg("object", "must be a result of ckmeans()")
  if (!is.null(cn <- colnames(centers)) && !is.null(colnames(newdata))) {
    missing_cols <- setdiff(cn, colnames(newdata))
    if (length(missing_cols))
      stop_arg("newdata", "lacks the column(s) ",
               paste(sQuote(missing_cols, FALSE), collapse = ", "))
    if (!identical(colnames(newdata), cn)) newdata <- newdata[, cn, drop = FALSE]
  }
  newdata <- as_data_matrix(newdata, "newdata")
  if (ncol(newdata) != ncol(centers))
    stop_arg("newdata", "must have ", ncol(centers), " columns, as the centres have, not ",
             ncol(newdata))
  code <- distance_codes[[object$distance]]
  n <- nrow(newdata)
  cluster <- integer(n)
  if (n > 0L) {
    # One pass against the fixed centres: the labels of pass 1 are exactly
    # the library's nearest-centre rule.
    k <- nrow(centers)
    cluster <- .C("ckmeans_c", data = newdata, n_points = n, n_dims = ncol(newdata),
                  centres = centers, n_clusters = k, labels = integer(n),
                  max_iter = 1L, sizes = integer(k), within_ss = double(k),
                  metric = code, NAOK = TRUE, PACKAGE = "Olvara")$labels
    out <- cluster < 0L
    cluster[out] <- NA_integer_
    if (any(out))
      warning(sprintf(ngettext(sum(out),
        "%d point could not be assigned to any centre (every distance was NaN or infinite); its cluster is NA",
        "%d points could not be assigned to any centre (every distance was NaN or infinite); their cluster is NA"),
        sum(out)), call. = FALSE, domain = NA)
  }
  if (!is.null(rn <- rownames(newdata))) names(cluster) <- rn
  cluster
}

#' Plot a ckmeans clustering
#'
#' Draws the points on their first two principal components (of the
#' centred, unscaled data), coloured by cluster, with the centres marked by
#' crosses. Points in no cluster are grey circles.
#'
#' @param x A result of [ckmeans()].
#' @param data The matrix or data frame that was clustered (the result does
#'   not keep it).
#' @param col Colours of the clusters, recycled.
#' @param main,... Passed on to [plot()].
#' @returns `x`, invisibly.
#' @export
#' @examples
#' km <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4])
#' plot(km, iris[, 1:4])
plot.ckmeans <- function(x, data, col = NULL, main = "ckmeans clustering", ...) {
  if (missing(data)) stop_arg("data", "must be given: the data that was clustered")
  data <- as_data_matrix(data, "data")
  if (nrow(data) != length(x$cluster) || ncol(data) != ncol(x$centers))
    stop_arg("data", "must be the data that was clustered (", length(x$cluster),
             " rows, ", ncol(x$centers), " columns)")
  k <- nrow(x$centers)
  col <- rep_len(if (is.null(col)) group_colours() else col, k)
  pc <- prcomp(data)
  keep <- seq_len(min(2L, ncol(pc$x)))
  scores <- pc$x[, keep, drop = FALSE]
  ok <- stats::complete.cases(x$centers)
  centres <- scale(x$centers[ok, , drop = FALSE], pc$center, FALSE) %*% pc$rotation[, keep, drop = FALSE]
  if (ncol(scores) == 1L) {
    scores <- cbind(scores, 0)
    centres <- cbind(centres, 0)
  }
  labs <- sprintf("PC%d (%.1f%%)", 1:2, 100 * (pc$sdev^2 / sum(pc$sdev^2))[1:2])
  pt_col <- ifelse(is.na(x$cluster), "grey60", col[x$cluster])
  plot(scores[, 1], scores[, 2], col = pt_col, pch = ifelse(is.na(x$cluster), 1, 19),
       xlab = labs[1], ylab = if (ncol(pc$x) > 1L) labs[2] else "", main = main, ...)
  points(centres[, 1], centres[, 2], pch = 4, cex = 2.5, lwd = 3, col = "black")
  points(centres[, 1], centres[, 2], pch = 4, cex = 2, lwd = 1.5, col = col[ok])
  legend("topright", legend = paste("cluster", seq_len(k))[ok], col = col[ok],
         pch = 19, bty = "n", cex = 0.8)
  invisible(x)
}
