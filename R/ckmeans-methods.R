# print() and glance() of a ckmeans result.

#' Methods for ckmeans results
#'
#' `print()` shows what [stats::kmeans()] shows; under a distance other than
#' `"euclidean"` it adds the within-cluster sums of that distance (the
#' objective by which the kept start is chosen), and it ends with the distance and
#' whether the passes settled. Under `"correlation"` it says that the cluster
#' means and the sums of squares are those of the rows centred on their
#' means (the space in which the distance works; the means in the units of
#' the data are the component `data.centers`), and under `"pearson"` that
#' they are in the units of the data, which the distance does not minimise. `fitted()` is the `"kmeans"` method
#' ([stats::fitted.kmeans()]): each point's centre, or its cluster with
#' `method = "classes"`; under `"correlation"` the centres are those of the
#' centred rows (`x$data.centers[x$cluster, ]` gives the means in the units
#' of the data). `glance()` (for the generics and broom packages)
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
  space <- result_space(x$distance)
  cat("\nCluster means", space$centres, ":\n", sep = "")
  print(x$centers, ...)
  cat("\nClustering vector:\n")
  print(x$cluster, ...)
  cat("\nWithin cluster sum of squares by cluster:\n")
  print(x$withinss, ...)
  ratio <- sprintf(" (between_SS / total_SS = %5.1f %%)\n",
                   100 * x$betweenss / x$totss)
  cat(sub(".", getOption("OutDec"), ratio, fixed = TRUE))
  if (!is.null(space$sums)) cat(space$sums, "\n", sep = "")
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

# Under the correlation distances, in which space the printed centres and
# sums of squares are, and where the means in the units of the data are.
result_space <- function(distance) {
  if (identical(distance, "correlation"))
    return(list(centres = paste(
      " of the rows centred on their means (the space of \"correlation\";",
      "in the units of the data: $data.centers)"),
      sums = " (sums of squares of the centred rows, the space of \"correlation\")"))
  if (identical(distance, "pearson"))
    return(list(centres = " (of the rows as given; \"pearson\" compares directions only)",
      sums = paste(" (sums of squares in the units of the data; \"pearson\"",
                   "minimises the distances below, not these)")))
  list(centres = "", sums = NULL)
}

#' @rdname print.ckmeans
#' @exportS3Method generics::glance
glance.ckmeans <- function(x, ...) {
  out <- data.frame(totss = x$totss, tot.withinss = x$tot.withinss,
                    betweenss = x$betweenss, iter = x$iter,
                    tot.withindist = x$tot.withindist, distance = x$distance)
  tidy_frame(out)
}
