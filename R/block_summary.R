# block_summary(): the block means, within-block variances and group sizes
# that every block fit starts from, with the checks of the groups and of
# the magnitude of the data.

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
#' @section Accuracy:
#' The sums run over all groups at once ([rowsum()] of the transposed
#' matrix, in double precision and in column order), and the variances are
#' the mean squared deviations from those means (two passes). The results
#' agree with a two-pass computation in extended precision within 1e-14
#' relative (the means relative to the largest magnitude in their block),
#' usually within a unit in the last place, though not always to the last
#' bit. Rows whose values are all below 2^-511 in magnitude (their squares
#' below the normal range of double precision) warn: their variances lose
#' digits or underflow to 0.
#'
#' @param x A numeric matrix (or data frame of numeric columns) with one row
#'   per feature and one column per observation. Its values must be small
#'   enough for their squares, summed over a row, not to overflow.
#' @param groups A factor (or a vector turned into one) giving the group of
#'   each column of `x`. Every level must have observations, and neither the
#'   values nor the levels may be `NA`. A named `groups` is matched to
#'   `colnames(x)` (an error if the names differ). A numeric `groups` with
#'   more than 5 distinct values, more than half of which occur in one
#'   column only (such as an age per column), is an error: it looks like a
#'   covariate, and most of its groups would have one observation; pass
#'   `factor(groups)` if groups are meant.
#' @param n The number of rows to print.
#' @param ... Passed on to [print()].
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
#' s
block_summary <- function(x, groups) {
  s <- summarise_blocks(x, groups)
  # squares of values below 2^-511 are subnormal or 0: their variances have
  # lost digits (block_fit() summarises such rows on a working scale)
  tiny <- which(row_top(s$means, s$variances) < 2^-511 & rowSums(s$means != 0) > 0)
  if (n <- length(tiny))
    warning(sprintf(paste("block_summary(): %s values so small (below 2^-511)",
                          "that their within-block variances underflow (%s); multiply",
                          "%s by a power of two, or fit with block_fit(), which does"),
                    ngettext(n, "1 row of 'x' has", paste(n, "rows of 'x' have")),
                    name_rows(tiny, rownames(s$means), 5L, "row"), ngettext(n, "it", "them")),
            call. = FALSE)
  s
}

# block_summary() without its warning about tiny rows.
summarise_blocks <- function(x, groups, check_magnitude = TRUE) {
  # A double matrix is checked for NA and infinite values through its
  # summaries, which such values reach, rather than by passes over x.
  checked <- !(is.matrix(x) && is.double(x))
  x <- as_data_matrix(x, "x", check_values = checked)
  if (nrow(x) < 1L) stop_arg("x", "must have at least one row")
  groups <- as_groups(groups, ncol(x), colnames(x))
  lev <- levels(groups)
  gi <- as.integer(groups)
  sizes <- tabulate(gi, length(lev))
  names(sizes) <- lev
  # rowsum() adds the rows of t(x) group by group in column order; the
  # variances are the mean squared deviations from those means (two passes).
  tx <- t(x)
  dimnames(tx) <- NULL
  first <- rowsum(tx, gi, reorder = TRUE) / sizes
  second <- rowsum((tx - first[gi, , drop = FALSE])^2, gi, reorder = TRUE) / sizes
  means <- t(first)
  variances <- t(second)
  # any NA, NaN or infinite value in x makes a sum not finite (finite sums
  # that overflow are caught by the magnitude check below)
  if (!checked && !(is.finite(sum(means)) && is.finite(sum(variances)))) check_finite(x, "x")
  if (check_magnitude) check_summary_magnitude(means, variances, ncol(x), "x")
  dimnames(means) <- dimnames(variances) <- list(rownames(x), lev)
  structure(list(means = means, variances = variances, sizes = sizes,
                 total = ncol(x)), class = "block_summary")
}

# The native fit sums squared residuals weighted by the group sizes before
# it divides by the total; block means or variances beyond these bounds
# would overflow there (and values whose squares overflow give infinite
# variances here). `arg` is what the user passed.
check_summary_magnitude <- function(means, variances, total, arg) {
  top <- largest_abs(means)
  vmax <- max(variances)
  lim <- sqrt(.Machine$double.xmax / (8 * total))
  what <- if (!(top <= lim)) sprintf("block means up to %.3g in magnitude, at most %.3g",
                                      top, lim)
          else if (!(vmax <= lim * lim)) sprintf("variances up to %.3g, at most %.3g",
                                                 vmax, lim * lim)
  if (!is.null(what))
    stop_arg(arg, sprintf(paste("has values so large that the sums of their squares",
                                "overflow (%s for %d observations); rescale it"),
                          what, as.integer(total)))
  invisible()
}

# The groups of the columns, checked: a factor with one element per column,
# no NA (as a value or as a level) and no empty level. Named groups are
# matched to the column names `cols` where both exist. A numeric vector
# with more than 5 distinct values, more than half of which occur once, is
# refused: it looks like a covariate (such as an age) rather than group
# codes, and most of its groups would have one observation; factor() says
# that groups are meant.
as_groups <- function(groups, n, cols = NULL) {
  if (is.null(groups) || !is.atomic(groups) || !is.null(dim(groups)))
    stop_arg("groups", "must be a factor or a vector")
  if (length(groups) != n)
    stop_arg("groups", "must have one element per column of 'x' (", n,
             "), not ", length(groups))
  gn <- names(groups)
  if (!is.null(gn) && !is.null(cols) && !identical(gn, cols)) {
    if (anyDuplicated(gn) || anyNA(gn) || !setequal(gn, cols) || anyDuplicated(cols))
      stop_arg("groups", "has names that do not match colnames(x) (",
               if (anyDuplicated(gn)) "they repeat " else "not among them: ",
               quote_names(utils::head(if (anyDuplicated(gn)) gn[duplicated(gn)]
                                       else setdiff(gn, cols), 5L)),
               "); name it by the columns, or unname() it to take it in the columns' order")
    groups <- groups[cols]
  }
  if (!is.factor(groups)) {
    if (is.numeric(groups)) {
      counts <- table(groups)
      once <- sum(counts == 1L)
      if (length(counts) > 5L && once > length(counts) / 2)
        stop_arg("groups", sprintf(paste("is numeric with %d distinct values for %d columns,",
                                         "%d of them in one column only, like a covariate",
                                         "rather than groups; use factor(groups) if every",
                                         "value is meant as a group"), length(counts), n, once))
    }
    groups <- factor(groups)
  }
  if (anyNA(groups)) stop_arg("groups", "must not contain NA")
  if (anyNA(levels(groups)))
    stop_arg("groups", "has NA as a level (as addNA() makes): give that group a name, ",
             "or drop its columns")
  if (nlevels(groups) < 1L) stop_arg("groups", "must have at least one group")
  empty <- levels(groups)[tabulate(groups, nlevels(groups)) == 0L]
  if (length(empty))
    stop_arg("groups", "has a group with no observations: ",
             quote_names(empty),
             " (use droplevels() to drop it)")
  groups
}

#' @rdname block_summary
#' @export
print.block_summary <- function(x, n = 10L, ...) {
  cat(sprintf("Block summary: %d rows, %d groups, %d observations\n",
              nrow(x$means), ncol(x$means), x$total))
  cat("\nGroup sizes:\n")
  print(x$sizes, ...)
  cat("\nBlock means:\n")
  print_head_rows(x$means, n, ...)
  cat("\nWithin-block variances:\n")
  print_head_rows(x$variances, n, ...)
  invisible(x)
}

