# The log-likelihood of the rank-one block model, from the one form of its
# residuals, and the rows that make it unbounded (rows fitted exactly, rows
# with no noise within any group).

# The fitted block means of scores a, slopes b and offsets cc, and the
# residuals of the block means M from them: the one form of the residuals
# that fitted(), residuals(), logLik() and the convergence measure share,
# so that every path gives the log-likelihood the same bits.
block_fitted <- function(a, b, cc) outer(b, a) + cc
block_residuals <- function(a, b, cc, M) M - block_fitted(a, b, cc)

# The Gaussian log-likelihood of rows with variances s, given each row's
# sum over its N observations of the squared deviations from its fitted
# means, Q: the model's (Q from block_residuals()) and that of no group
# effect (Q about each row's mean) alike.
rows_loglik <- function(Q, s, N) sum(-(N / 2) * log(2 * pi * s) - Q / (2 * s))

# The log-likelihood of scores a, slopes b, offsets cc and variances s on
# the block means M and variances V with group sizes w of N observations.
block_loglik <- function(a, b, cc, s, M, V, w, N) {
  R <- block_residuals(a, b, cc, M)
  rows_loglik(drop((R * R + V) %*% as.double(w)), s, N)
}

# Rows whose residual variance is at the floor or at the rounding of their
# values: the model reproduces their observations exactly. The rounding of
# a row is that of its largest magnitude (a large offset included), and a
# residual standard deviation of up to 4 units of it counts as rounding; a
# row with real noise, however large its offset, has more. The fit works on
# rows brought into range by powers of two, so underflow never puts a
# variance at the floor.
exact_fit_rows <- function(s, M, V) {
  # most fits have none: one bound over the whole matrix rules them out
  eps2 <- (4 * .Machine$double.eps)^2
  if (min(s) > 2^-1022 && min(s) > eps2 * max(largest_abs(M)^2, max(V)))
    return(integer(0))
  which(s <= eps2 * row_top(M, V)^2 | s <= 2^-1022)
}

# Rows with no variation within any group, at the rounding of their values:
# scores that follow such a row fit it exactly, so the likelihood is
# unbounded whatever maximum the fit reached.
no_noise_rows <- function(M, V) {
  eps2 <- (4 * .Machine$double.eps)^2
  top <- row_top(M, V)
  vmax <- V[cbind(seq_len(nrow(V)), max.col(V, "first"))]
  which(vmax <= eps2 * top^2)
}
