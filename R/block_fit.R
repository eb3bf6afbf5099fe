#' Fit the rank-one block model
#'
#' Fits, by maximum likelihood, the model in which every observation of row
#' k in group l is normal with mean `offsets[k] + slopes[k] * scores[l]` and
#' variance `variances[k]`, independently. The native routine alternates the
#' closed-form updates of the offsets, scores, slopes and variances until the
#' squared change of all values falls to 1e-16 times the largest of them, or
#' for 100 iterations. `block_fit()` takes the raw observations and
#' summarises them with [block_summary()]; `block_fit_summary()` takes the
#' block means, within-block variances, group sizes and total directly.
#'
#' The scores come out centred to mean 0 and scaled to a sum of squares equal
#' to the number of groups, and the slopes with a non-negative sum. A
#' residual variance that comes out exactly 0 (a row fitted exactly) is
#' stored as 2.2250738585072014e-308.
#'
#' @section Starting values:
#' Without `start`, the fit starts from
#' * offsets: the row means weighted by the group sizes,
#'   `means %*% sizes / total`;
#' * scores: the leading right singular vector of the means centred by those
#'   offsets, centred to mean 0 and scaled to a sum of squares equal to the
#'   number of groups (with a single group, 0);
#' * slopes: the weighted least-squares projection of the centred means on
#'   the scores, `(centred %*% (sizes * scores)) / sum(sizes * scores^2)`;
#'   if their sum is negative, slopes and scores both change sign;
#' * variances: the mean residual of that start plus the within-block
#'   variance, weighted by the group sizes and divided by `total`; a row
#'   whose value is 0 (fitted exactly) starts from the mean of the positive
#'   ones, or 1 if there are none.
#'
#' @param x A numeric matrix (or data frame) of observations: one row per
#'   feature, one column per observation.
#' @param groups A factor giving the group of each column of `x`.
#' @param start `NULL`, or a list with the starting `scores` (one per group),
#'   `slopes`, `offsets` and positive `variances` (one per row), such as an
#'   earlier result.
#' @returns An object of class `"block_fit"`, a list with
#'   \item{scores}{the score of each group, named by group;}
#'   \item{slopes, offsets, variances}{the slope, offset and residual
#'     variance of each row, named by row;}
#'   \item{means, block_variances, sizes, total}{the data of the fit;}
#'   \item{start}{the starting values.}
#'
#'   Methods: [print()][print.block_fit], [fitted()][fitted.block_fit],
#'   [residuals()][residuals.block_fit], [logLik()][logLik.block_fit] (so
#'   [AIC()] and [BIC()] work) and [plot()][plot.block_fit]. A fit whose
#'   values are not all finite (one that broke down, as with a single group)
#'   gives a warning.
#' @seealso [block_summary()]
#' @export
#' @examples
#' # the four measurements of the iris flowers as rows, the species as groups
#' fit <- block_fit(t(iris[, 1:4]), iris$Species)
#' fit
#' fitted(fit)
#' AIC(fit)
#'
#' # the same fit from a summary
#' s <- block_summary(t(iris[, 1:4]), iris$Species)
#' fit2 <- block_fit_summary(s$means, s$variances, s$sizes, s$total)
#' identical(fit$scores, fit2$scores)
block_fit <- function(x, groups, start = NULL) {
  s <- block_summary(x, groups)
  block_fit_summary(s$means, s$variances, s$sizes, s$total, start = start)
}

#' @rdname block_fit
#' @param means A numeric matrix of block means, one row per feature and one
#'   column per group.
#' @param variances A matrix of within-block variances (mean squared
#'   deviations, divisor the group size), in the shape of `means`.
#' @param sizes The number of observations in each group.
#' @param total The number of observations of a row, the divisor of the
#'   offsets and variances; the model's likelihood is that of the data when
#'   it is `sum(sizes)`.
#' @export
block_fit_summary <- function(means, variances, sizes, total = sum(sizes),
                              start = NULL) {
  means <- as_data_matrix(means, "means")
  variances <- as_data_matrix(variances, "variances")
  nr <- nrow(means); ng <- ncol(means)
  if (nr < 1L) stop_arg("means", "must have at least one row")
  if (ng < 1L) stop_arg("means", "must have at least one column (group)")
  if (!identical(dim(variances), dim(means)))
    stop_arg("variances", "must have the dimensions of 'means' (", nr, " x ", ng,
             "), not ", nrow(variances), " x ", ncol(variances))
  if (min(variances) < 0) stop_arg("variances", "must not be negative")
  if (!is.numeric(sizes) || length(sizes) != ng)
    stop_arg("sizes", "must be a numeric vector with one element per column of 'means' (",
             ng, ")")
  if (anyNA(sizes) || any(sizes != trunc(sizes)))
    stop_arg("sizes", "must be whole numbers")
  if (any(sizes > max_count))
    stop_arg("sizes", "must be at most ", format(max_count))
  if (any(sizes < 1))
    stop_arg("sizes", "must be at least 1: a group with no observations cannot be fitted")
  rn <- rownames(means)
  gn <- colnames(means)
  if (is.null(gn)) gn <- names(sizes)
  sizes <- as.integer(sizes)
  total <- check_count(total, "total")

  start <- if (is.null(start)) default_start(means, variances, sizes, total)
           else check_start(start, nr, ng)

  z <- .C("XPN_MLE_C_C", block_means = means, scores = start$scores,
          slopes = start$slopes, offsets = start$offsets,
          variances = start$variances, block_vars = variances,
          n_rows = nr, n_groups = ng, n_total = total, group_sizes = sizes,
          NAOK = TRUE, PACKAGE = "Olvara")

  fit <- list(scores = stats::setNames(z$scores, gn),
              slopes = stats::setNames(z$slopes, rn),
              offsets = stats::setNames(z$offsets, rn),
              variances = stats::setNames(z$variances, rn),
              means = means, block_variances = variances,
              sizes = stats::setNames(sizes, gn), total = total, start = start)
  warn_breakdown(fit)
  structure(fit, class = "block_fit")
}

default_start <- function(means, variances, sizes, total) {
  w <- as.double(sizes)
  ng <- ncol(means)
  offsets <- drop(means %*% w) / total
  centred <- means - offsets
  v <- if (ng > 1L) leading_right_vector(centred)
  scores <- if (!is.null(v)) v - mean(v) else 0
  ss <- sum(scores^2)
  scores <- if (ss > 0) scores * sqrt(ng / ss) else if (ng > 1L) {
    # no spread in the means: any centred, scaled scores will do
    v <- seq_len(ng) - (ng + 1) / 2
    v * sqrt(ng / sum(v^2))
  } else 0
  tw <- sum(w * scores^2)
  slopes <- if (tw > 0) drop(centred %*% (w * scores)) / tw else rep(0, nrow(means))
  if (sum(slopes) < 0) { slopes <- -slopes; scores <- -scores }
  resid <- centred - outer(slopes, scores)
  vars <- drop((resid^2 + variances) %*% w) / total
  ok <- is.finite(vars) & vars > 0
  if (!all(ok)) vars[!ok] <- if (any(ok)) mean(vars[ok]) else 1
  list(scores = as.double(scores), slopes = as.double(slopes),
       offsets = as.double(offsets), variances = as.double(vars))
}

# The leading right singular vector of x (unit length, either sign), or NULL
# when x has no spread. For a tall x (the usual block means: more rows than
# groups) it is the leading eigenvector of crossprod(x), which takes a third
# to a fifth of the time of svd(); x is first scaled to a largest magnitude
# of 1, so that no square overflows. A wide x would make the cross-product
# the larger matrix, and goes to svd().
leading_right_vector <- function(x) {
  top <- max(-min(x), max(x))
  if (!(top > 0)) return(NULL)
  if (ncol(x) > nrow(x)) {
    sv <- svd(x, nu = 0L, nv = 1L)
    return(if (sv$d[1L] > 0) sv$v[, 1L])
  }
  e <- eigen(crossprod(x / top), symmetric = TRUE)
  if (!(e$values[1L] > 0)) return(NULL)
  e$vectors[, 1L]
}

check_start <- function(start, nr, ng) {
  if (!is.list(start)) stop_arg("start", "must be NULL or a list")
  need <- c("scores", "slopes", "offsets", "variances")
  lacking <- setdiff(need, names(start))
  if (length(lacking))
    stop_arg("start", "lacks ", paste(sQuote(lacking, FALSE), collapse = ", "))
  out <- list(
    scores = check_numeric_vector(unname(start$scores), "start$scores", ng),
    slopes = check_numeric_vector(unname(start$slopes), "start$slopes", nr),
    offsets = check_numeric_vector(unname(start$offsets), "start$offsets", nr),
    variances = check_numeric_vector(unname(start$variances), "start$variances", nr))
  if (any(out$variances <= 0)) stop_arg("start$variances", "must be positive")
  out
}

warn_breakdown <- function(fit) {
  # Component by component: c() of the named vectors would also join their
  # names, which costs more than the test on a small fit.
  if (all(is.finite(fit$scores)) && all(is.finite(fit$slopes)) &&
      all(is.finite(fit$offsets)) && all(is.finite(fit$variances)))
    return(invisible())
  why <- if (length(fit$scores) == 1L)
    "with a single group the scores cannot be centred and scaled"
  else paste("a weight or a variance became zero or infinite,",
             "as when a row is fitted exactly and its variance reaches the floor")
  bad <- c(scores = sum(!is.finite(fit$scores)), slopes = sum(!is.finite(fit$slopes)),
           offsets = sum(!is.finite(fit$offsets)),
           variances = sum(!is.finite(fit$variances)))
  bad <- bad[bad > 0]
  warning(sprintf("the block fit broke down (%s): not finite: %s", why,
                  paste(sprintf("%d %s", bad, names(bad)), collapse = ", ")),
          call. = FALSE)
}
