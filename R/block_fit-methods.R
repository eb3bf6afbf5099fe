# print(), fitted(), residuals(), logLik(), nobs() and plot() of a block fit.

#' Methods for block_fit results
#'
#' `fitted()` gives the fitted block means `offsets[k] + slopes[k] *
#' scores[l]`, `residuals()` the observed block means minus those (or, with
#' `type = "pearson"`, those in units of their standard deviations). `logLik()`
#' is the model's Gaussian log-likelihood of the observations,
#' \deqn{\sum_k -\frac{N}{2}\log(2\pi s_k) - \sum_l \frac{w_l((M_{kl} -
#' c_k - b_k a_l)^2 + V_{kl})}{2 s_k},}{sum over rows k of -(N/2) log(2 pi
#' s_k) - sum over groups l of w_l ((M - fitted)^2 + V) / (2 s_k),} with N
#' the total, \eqn{w_l} the group sizes, M and V the block means and
#' variances; it is that of the raw data when the total is the sum of the
#' sizes and V holds mean squared deviations. Its degrees of freedom are
#' `3 * rows + groups - 2` (the scores lose two to their centring and
#' scaling) and its number of observations `rows * total`, so [AIC()] and
#' [BIC()] work.
#'
#' @param x,object A result of [block_fit()] or [block_fit_summary()].
#' @param digits The number of significant digits to print.
#' @param n The number of rows to print; "... and N more rows" tells how
#'   many were left out.
#' @param ... Ignored, or passed on to [plot()].
#' The estimates with standard errors, confidence intervals and the test of
#' no group effect are described in [block_fit_inference].
#'
#' @returns `fitted()` and `residuals()`: a matrix shaped like the block
#'   means (named like them). `logLik()`: an object of class `"logLik"`. `print()` and `plot()`
#'   return `x` invisibly.
#' @export
#' @examples
#' fit <- block_fit(t(iris[, 1:4]), iris$Species)
#' print(fit)
#' residuals(fit)
#' residuals(fit, type = "pearson")
#' logLik(fit)
#' update(fit, nstart = 3)$start_logLik
#' plot(fit)
#' plot(fit, density = TRUE)
#' BIC(fit)
print.block_fit <- function(x, digits = max(3L, getOption("digits") - 3L), n = 10L, ...) {
  cat_model_heading(length(x$slopes), length(x$scores), x$total)
  cat("\nScores:\n")
  print(x$scores, digits = digits)
  cat("\nRows:\n")
  rows <- data.frame(slope = x$slopes, offset = x$offsets, variance = x$variances)
  if (is.null(names(x$slopes))) rownames(rows) <- NULL
  print_head_rows(rows, n, digits = digits)
  cat_loglik_line(logLik(x), digits, x)
  invisible(x)
}

#' @rdname print.block_fit
#' @export
fitted.block_fit <- function(object, ...) {
  f <- block_fitted(object$scores, object$slopes, object$offsets)
  dimnames(f) <- dimnames(object$means)
  f
}

#' @rdname print.block_fit
#' @param type The residuals: `"response"`, the block means minus the fitted
#'   block means; or `"pearson"`, those divided by their standard deviation
#'   under the model, `sqrt(variances[k] / sizes[l])` for row k and group l
#'   (a block mean averages `sizes[l]` observations of variance
#'   `variances[k]`), with the estimates taken as known.
#' @export
residuals.block_fit <- function(object, type = c("response", "pearson"), ...) {
  type <- match_choice(type, "type")
  r <- object$means - fitted(object)
  if (type == "response") return(r)
  # free of the rows' units: formed on the fit's own scale, where the
  # variances of far-scaled rows neither underflow nor overflow
  if (!is.null(object$working)) {
    w <- working_scale(object)$fit
    r[] <- w$means - fitted(w)
    object <- w
  }
  r / sqrt(outer(object$variances, as.double(object$sizes), "/"))
}

#' @rdname print.block_fit
#' @export
logLik.block_fit <- function(object, ...) {
  ws <- working_scale(object)
  f <- ws$fit
  val <- block_loglik(f$scores, f$slopes, f$offsets, f$variances,
                      f$means, f$block_variances, f$sizes, f$total) + ws$log_shift
  nr <- length(object$variances)
  structure(val, df = 3L * nr + length(object$sizes) - 2L, nobs = nr * object$total,
            class = "logLik")
}

#' @rdname print.block_fit
#' @export
nobs.block_fit <- function(object, ...) length(object$variances) * object$total

#' @rdname print.block_fit
#' @param col Colours of the groups; when there are more groups than colours,
#'   the colours are used again with another point shape.
#' @param main Passed on to [plot()].
#' @param density Whether to draw the shaded density of the blocks, one
#'   panel per group, rather than one point per block; by default when there
#'   are more than 2000 blocks (rows times groups), where points would hide
#'   one another.
#' @section The plot:
#' `plot()` draws the observed block means against the fitted ones, with the
#' line of equality. With few blocks, every block is a point coloured by its
#' group. With many (`density = TRUE`), each group has its own panel, in
#' which the offsets are taken from both (the fitted value is then
#' `slopes[k] * scores[l]`, so the group's score is the spread of the
#' panel's points along the line), and the number of rows in each of 64 x 64
#' cells is shaded on a logarithmic scale common to all panels; each panel's
#' title gives the group, its size and its score. `col` is not used there,
#' and `...` goes to [image()].
#' @export
plot.block_fit <- function(x, col = NULL, main = "Rank-one block model", density = NULL, ...) {
  ng <- length(x$scores)
  if (is.null(density)) density <- length(x$slopes) * ng > 2000
  if (!isTRUE(density) && !isFALSE(density))
    stop_arg("density", "must be NULL, TRUE or FALSE")
  if (density) {
    plot_block_density(x, main, ...)
    return(invisible(x))
  }
  style <- group_style(ng, col)
  col <- style$col
  f <- fitted(x)
  m <- x$means
  lim <- range(c(f, m), finite = TRUE)
  matplot(f, m, col = col, pch = style$pch, xlim = lim, ylim = lim,
          xlab = "fitted block mean", ylab = "observed block mean", main = main, ...)
  abline(0, 1, col = "grey50", lty = 2)
  groups <- names(x$scores)
  if (is.null(groups)) groups <- paste("group", seq_len(ng))
  legend("topleft", legend = groups, col = col, pch = style$pch, bty = "n", cex = 0.8)
  invisible(x)
}

# One panel per group: the counts of rows in a grid of cells over the
# block means less the offsets, observed against fitted.
plot_block_density <- function(x, main, ..., nbin = 64L) {
  ng <- length(x$scores)
  fx <- outer(x$slopes, x$scores)
  fy <- x$means - x$offsets
  ok <- is.finite(fx) & is.finite(fy)
  lim <- if (any(ok)) range(fx[ok], fy[ok]) else c(0, 0)
  if (lim[1L] == lim[2L]) lim <- lim + c(-0.5, 0.5)
  breaks <- seq(lim[1L], lim[2L], length.out = nbin + 1L)
  mid <- (breaks[-1L] + breaks[-(nbin + 1L)]) / 2
  counts <- lapply(seq_len(ng), function(l) {
    k <- ok[, l]
    i <- findInterval(fx[k, l], breaks, rightmost.closed = TRUE, all.inside = TRUE)
    j <- findInterval(fy[k, l], breaks, rightmost.closed = TRUE, all.inside = TRUE)
    matrix(tabulate(i + (j - 1L) * nbin, nbin * nbin), nbin, nbin)
  })
  top <- max(vapply(counts, max, 0), 1)
  shades <- grDevices::hcl.colors(64L, "Blues 3", rev = TRUE)[-(1:6)]
  groups <- names(x$scores)
  if (is.null(groups)) groups <- paste("group", seq_len(ng))
  din <- graphics::par("din")
  op <- graphics::par(mfrow = grDevices::n2mfrow(ng, asp = din[1L] / din[2L]),
                      mar = c(2.5, 2.5, 2, 0.5), oma = c(2.5, 2.5, 3, 0),
                      mgp = c(1.5, 0.5, 0), tcl = -0.3)
  on.exit(graphics::par(op))
  for (l in seq_len(ng)) {
    z <- log1p(counts[[l]])
    z[counts[[l]] == 0] <- NA
    graphics::image(mid, mid, z, zlim = c(0, log1p(top)), col = shades, xlim = lim, ylim = lim,
                    xlab = "", ylab = "", useRaster = TRUE, ...)
    abline(0, 1, col = "grey40", lty = 2)
    graphics::box()
    graphics::title(main = sprintf("%s (n = %d, score %s)", groups[l], x$sizes[[l]],
                                   format(x$scores[[l]], digits = 3)),
                    font.main = 1, cex.main = 1)
  }
  graphics::mtext(main, side = 3, outer = TRUE, line = 1.2, font = 2)
  graphics::mtext(sprintf(paste("rows per cell, log scale (darkest: %d of %d rows);",
                                "offsets taken from both axes"), top, nrow(fx)),
                  side = 3, outer = TRUE, line = 0, cex = 0.8)
  graphics::mtext("fitted block mean - offset", side = 1, outer = TRUE, line = 1)
  graphics::mtext("observed block mean - offset", side = 2, outer = TRUE, line = 1)
}
