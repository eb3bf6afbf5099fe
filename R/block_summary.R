#' Block means and variances of grouped observations
#'
#' Summarises a matrix of observations, rows are features and columns are
#' observations, by the groups of its columns: for every row and group the
#' mean and the within-block variance (the mean squared deviation from the
#' block mean, divisor the group size), with the group sizes and the total
#' number of observations. These are what [block_fit_summary()] takes, so
#' `do.call(block_fit_summary, block_summary(x, groups))` is
#' `block_fit(x, groups)`.
#'
#' @param x A numeric matrix (or data frame of numeric columns) with one row
#'   per feature and one column per observation.
#' @param groups A factor (or a vector turned into one) giving the group of
#'   each column of `x`. Every level must have observations.
#' @returns A list of class `"block_summary"` with
#'   \item{means}{the matrix of block means, one row per row of `x` and one
#'     column per group, with the row names of `x` and the levels of
#'     `groups` as names;}
#'   \item{variances}{the within-block variances, in the same shape;}
#'   \item{sizes}{the number of observations in each group, named;}
#'   \item{total}{the number of observations, `ncol(x)`.}
#' @seealso [block_fit()]
#' @export
#' @examples
#' s <- block_summary(t(iris[, 1:4]), iris$Species)
#' s$means
#' s$sizes
block_summary <- function(x, groups) {
  x <- as_data_matrix(x, "x")
  if (nrow(x) < 1L) stop_arg("x", "must have at least one row")
  groups <- as_groups(groups, ncol(x))
  lev <- levels(groups)
  sizes <- tabulate(groups, length(lev))
  names(sizes) <- lev
  means <- variances <- matrix(0, nrow(x), length(lev),
                               dimnames = list(rownames(x), lev))
  for (l in seq_along(lev)) {
    block <- x[, groups == lev[l], drop = FALSE]
    m <- rowMeans(block)
    means[, l] <- m
    variances[, l] <- rowMeans((block - m)^2)
  }
  structure(list(means = means, variances = variances, sizes = sizes,
                 total = ncol(x)), class = "block_summary")
}

as_groups <- function(groups, n) {
  if (is.null(groups) || !is.atomic(groups) || !is.null(dim(groups)))
    stop_arg("groups", "must be a factor or a vector")
  if (length(groups) != n)
    stop_arg("groups", "must have one element per column of 'x' (", n,
             "), not ", length(groups))
  if (!is.factor(groups)) groups <- factor(groups)
  if (anyNA(groups)) stop_arg("groups", "must not contain NA")
  if (nlevels(groups) < 1L) stop_arg("groups", "must have at least one group")
  empty <- levels(groups)[tabulate(groups, nlevels(groups)) == 0L]
  if (length(empty))
    stop_arg("groups", "has a group with no observations: ",
             paste(sQuote(empty, FALSE), collapse = ", "),
             " (use droplevels() to drop it)")
  groups
}

#' @export
print.block_summary <- function(x, ...) {
  cat(sprintf("Block summary: %d rows, %d groups, %d observations\n",
              nrow(x$means), ncol(x$means), x$total))
  cat("\nGroup sizes:\n")
  print(x$sizes, ...)
  cat("\nBlock means:\n")
  print(x$means, ...)
  cat("\nWithin-block variances:\n")
  print(x$variances, ...)
  invisible(x)
}
