#' Methods for ckmeans results
#'
#' `print()` shows what [stats::kmeans()] shows; under a distance other than
#' `"euclidean"` it adds the within-cluster sums of that distance (the
#' objective by which the kept start is chosen), and it ends with the distance and
#' whether the passes settled. `fitted()` is the `"kmeans"` method
#' ([stats::fitted.kmeans()]): each point's centre, or its cluster with
#' `method = "classes"`. `glance()` (for the generics and broom packages)
#' gives the columns of the `"kmeans"` method, `totss`, `tot.withinss`,
#' `betweenss` and `iter`, followed by `tot.withindist` and `distance`;
#' `tidy()` and `augment()` are broom's `"kmeans"` methods.
#'
#' @param x A result of [ckmeans()].
#' @param ... Passed on to [print()]; ignored by `glance()`.
#' @returns `print()` returns `x` invisibly. `glance()` returns a one-row
#'   tibble (a data frame when the tibble package is not installed).
#' @seealso [predict.ckmeans()], [plot.ckmeans()]
#' @export
#' @examples
#' km <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4], distance = "correlation")
#' print(km)
#' head(fitted(km))
#' if (requireNamespace("generics", quietly = TRUE)) generics::glance(km)
print.ckmeans <- function(x, ...) {
  cat("K-means clustering with ", length(x$size), " clusters of sizes ",
      paste(x$size, collapse = ", "), "\n", sep = "")
  cat("\nCluster means:\n")
  print(x$centers, ...)
  cat("\nClustering vector:\n")
  print(x$cluster, ...)
  cat("\nWithin cluster sum of squares by cluster:\n")
  print(x$withinss, ...)
  ratio <- sprintf(" (between_SS / total_SS = %5.1f %%)\n",
                   100 * x$betweenss / x$totss)
  cat(sub(".", getOption("OutDec"), ratio, fixed = TRUE))
  if (!identical(x$distance, "euclidean") && !is.null(x$withindist)) {
    cat(sprintf("\nWithin cluster sum of %s distances by cluster:\n", x$distance))
    print(x$withindist, ...)
    cat(sprintf(" (total: %s)\n", format(x$tot.withindist, ...)))
  }
  cat(sprintf("\nDistance: %s; %s\n", x$distance,
              if (isTRUE(x$converged))
                sprintf(ngettext(x$iter, "converged after %d pass",
                                 "converged after %d passes"), x$iter)
              else sprintf(ngettext(x$iter, "did not converge in %d pass",
                                    "did not converge in %d passes"), x$iter)))
  if (anyNA(x$cluster))
    cat(sprintf("Points in no cluster (NA): %d\n", sum(is.na(x$cluster))))
  cat("\nAvailable components:\n\n")
  print(names(x))
  invisible(x)
}

#' @rdname print.ckmeans
#' @exportS3Method generics::glance
glance.ckmeans <- function(x, ...) {
  out <- data.frame(totss = x$totss, tot.withinss = x$tot.withinss,
                    betweenss = x$betweenss, iter = x$iter,
                    tot.withindist = x$tot.withindist, distance = x$distance)
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(out) else out
}

#' Assign new points to the clusters of a ckmeans result
#'
#' Each row of `newdata` goes to the nearest centre of `object` under the
#' distance `object` was fitted with; of several centres at the same
#' distance the lowest-numbered one wins. The distances are those of the
#' native library, to the bit, so on the points of a run that settled the
#' prediction is the fitted `cluster`. (After a run that stopped at
#' `iter.max` the last labels were found against the centres before their
#' last move, so they can differ.) Under `"correlation"` the rows of
#' `newdata` are centred on their means first, as the data were.
#'
#' @param object A result of [ckmeans()].
#' @param newdata A numeric matrix or data frame with the columns of the
#'   clustered data, or one point as a numeric vector. When both have column
#'   names (for a vector: names), the columns of `newdata` are matched by
#'   name (other columns are dropped). Without `newdata`, the fitted
#'   clusters.
#' @param type `"cluster"` for the nearest centre of every point,
#'   `"distances"` for the distance of every point to every centre.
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
predict.ckmeans <- function(object, newdata, type = c("cluster", "distances"), ...) {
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
  p <- ncol(centers)
  if (is.numeric(newdata) && is.null(dim(newdata)) && p > 1L) {
    # one point
    if (length(newdata) != p)
      stop_arg("newdata", "as a vector is one point and must have ", p,
               " values, as the centres have, not ", length(newdata))
    newdata <- matrix(newdata, 1L, dimnames = list(NULL, names(newdata)))
  }
  if (!is.null(cn <- colnames(centers)) && !is.null(colnames(newdata))) {
    missing_cols <- setdiff(cn, colnames(newdata))
    if (length(missing_cols))
      stop_arg("newdata", "lacks the column(s) ", quote_names(missing_cols))
    if (!identical(colnames(newdata), cn)) newdata <- newdata[, cn, drop = FALSE]
  }
  newdata <- as_data_matrix(newdata, "newdata")
  if (ncol(newdata) != p)
    stop_arg("newdata", "must have ", p, " columns, as the centres have, not ",
             ncol(newdata))
  if (object$distance == "correlation") newdata <- centre_rows(newdata)
  code <- metric_code(object$distance)
  n <- nrow(newdata)
  if (type == "distances") {
    d <- distances_to_centres(newdata, centers, code)
    dimnames(d) <- list(rownames(newdata), rownames(centers))
    return(d)
  }
  cluster <- integer(n)
  if (n > 0L) {
    # One pass against the fixed centres: the labels of pass 1 are exactly
    # the library's nearest-centre rule.
    k <- nrow(centers)
    cluster <- .C("ckmeans_c", data = newdata, n_points = n, n_dims = p,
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
