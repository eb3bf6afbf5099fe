# Rows far outside the range of double precision fitted on a working scale:
# each such row divided by a power of two (which changes no rounding) for
# the fit, and its estimates multiplied back (see Scale in ?block_fit).

# The largest magnitude of each row: of its block means and of its
# within-block standard deviations.
row_top <- function(M, V) {
  nr <- nrow(M)
  A <- abs(M)
  pmax(A[cbind(seq_len(nr), max.col(A, "first"))],
       sqrt(V[cbind(seq_len(nr), max.col(V, "first"))]))
}

# Per row, the power of two by which the fit divides it: 0 for rows whose
# largest magnitude (of the block means, and of the within-block standard
# deviations) lies between 2^-128 and 2^128, otherwise the exponent that
# brings it to between 1/2 and 1. Rows of zeros stay as they are.
row_exponents <- function(means, variances) {
  nr <- nrow(means)
  top <- row_top(means, variances)
  e <- numeric(nr)
  out <- which(top > 0 & (top < 2^-128 | top > 2^128))
  e[out] <- floor(log2(top[out])) + 1
  e
}

# The exponents of the rows `far` whose summaries overflowed: taken from
# the summaries of the rows first brought to a largest magnitude below 1,
# which a power of two leaves exact, so that they are those the rows' exact
# summaries would give.
overflowed_exponents <- function(x, groups, e, far) {
  if (!length(far)) return(e)
  a <- abs(x[far, , drop = FALSE])
  e0 <- floor(log2(a[cbind(seq_along(far), max.col(a, "first"))])) + 1
  s0 <- summarise_blocks(x[far, , drop = FALSE] * 2^-e0, groups, check_magnitude = FALSE)
  e[far] <- e0 + floor(log2(row_top(s0$means, s0$variances))) + 1
  e
}

# The fit with its row values on the scale it was made on (the data of row
# k divided by 2^row_scale[k]), where they were rescaled; log_shift is what
# that scaling takes off the log-likelihood. Slopes, offsets and standard
# deviations of row k scale back by 2^row_scale[k], variances by its square.
working_scale <- function(object) {
  w <- object$working
  if (is.null(w)) return(list(fit = object, log_shift = 0))
  for (nm in names(w)) object[[nm]][] <- w[[nm]]
  shift <- -object$total * log(2) * sum(object$row_scale)
  object$working <- NULL
  object$row_scale[] <- 0
  list(fit = object, log_shift = shift)
}

# Scores, slopes, offsets and variances with every row multiplied by 2^e
# (variances by 4^e).
scale_values <- function(z, e) {
  z$slopes <- z$slopes * 2^e
  z$offsets <- z$offsets * 2^e
  z$variances <- z$variances * 2^e * 2^e
  z
}
