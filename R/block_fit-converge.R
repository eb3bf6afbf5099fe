# The calls of the native routine for one start, repeated from its own
# answer until the estimated distance to the maximum is small (see
# Convergence in ?block_fit), and the measures of that distance.

# Calls the routine from st, and again from its answer, until the estimated
# distance to the maximum is at most control$tol (or at the rounding of the
# log-likelihood, which no further call can improve), the values stop being
# finite, the routine no longer moves, or maxit calls are made.
converge_fit <- function(data, st, control) {
  M <- data$means; V <- data$variances; w <- data$sizes; N <- data$total
  nr <- nrow(M); ng <- ncol(M)
  cur <- st
  calls <- 0L
  gap <- ll <- NA_real_
  exact <- integer(0)
  converged <- stuck <- FALSE
  top2 <- row_top(M, V)^2
  repeat {
    z <- .C("XPN_MLE_C_C", block_means = M, scores = cur$scores,
            slopes = cur$slopes, offsets = cur$offsets,
            variances = cur$variances, block_vars = V,
            n_rows = nr, n_groups = ng, n_total = N, group_sizes = w,
            NAOK = TRUE, PACKAGE = "Olvara")
    calls <- calls + 1L
    finite <- all_finite(z)
    if (!finite || ng == 1L) break
    exact <- exact_fit_rows(z$variances, M, V)
    m <- fit_gap(z, M, V, w, N, exact)
    gap <- m$gap; ll <- m$logLik
    if (gap <= control$tol || gap <= rounding_gap(ll) + offset_rounding_gap(top2, z$variances, N)) {
      converged <- TRUE; break
    }
    if (calls >= control$maxit) break
    nxt <- z[c("scores", "slopes", "offsets", "variances")]
    if (identical(nxt, cur)) { stuck <- TRUE; break }
    cur <- nxt
  }
  if (finite && (ng == 1L || length(exact)))
    ll <- block_loglik(z$scores, z$slopes, z$offsets, z$variances, M, V, w, N)
  list(z = z, start = st, iter = calls, converged = converged, gap = gap,
       stuck = stuck, finite = finite, logLik = ll, exact_rows = exact)
}

# The distance to the maximum below which the log-likelihood ll itself can
# no longer tell the difference: 4 units of its rounding.
rounding_gap <- function(ll) if (is.na(ll)) 0 else 4 * .Machine$double.eps * max(1, abs(ll))

# The distance to the maximum that the rounding of the rows' values leaves:
# an offset (or block mean) of magnitude top is only known to a unit of
# its rounding, eps * top, and an offset off by d costs N d^2 / (2 s) of
# log-likelihood; 4 units per row. Only rows with offsets about 1e7 times
# their noise or more count (a mean of 1e15 with unit noise), for which the
# updates can no longer place the offset any closer.
offset_rounding_gap <- function(top2, s, N) {
  sum(N * (2 * .Machine$double.eps)^2 * top2 / s)
}

# Whether the scores, slopes, offsets and variances of z (the routine's
# answer or a fit) are all finite. Component by component: c() of the named
# vectors of a fit would also join their names, which costs more than the
# test on a small fit.
all_finite <- function(z)
  all(is.finite(z$scores)) && all(is.finite(z$slopes)) &&
    all(is.finite(z$offsets)) && all(is.finite(z$variances))

# The convergence measure and the log-likelihood. Rows fitted exactly have a
# variance at the floor that makes their information overflow: they are left
# out, and as such a row pins the scores down, the measure then holds the
# scores fixed.
fit_gap <- function(z, M, V, w, N, exact) {
  if (!length(exact))
    return(quick_gap(z$scores, z$slopes, z$offsets, z$variances, M, V, w, N))
  keep <- -exact
  if (!length(z$variances[keep])) return(list(gap = 0, logLik = NA_real_))
  info <- block_information(z$scores, z$slopes[keep], z$offsets[keep], z$variances[keep],
                            M[keep, , drop = FALSE], V[keep, , drop = FALSE], w, N)
  list(gap = newton_gap(info, scores_fixed = TRUE), logLik = NA_real_)
}
