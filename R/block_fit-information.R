# The observed information of the rank-one block model, for the standard
# errors (fit_information() forms it for a fit) and for the convergence
# test of block_fit_summary().
#
# The parameters are the scores a (one per group) and, per row k, the slope
# b, offset c and variance s. The likelihood does not change when the scores
# move along their centring and scaling (with slopes and offsets moving to
# match), and the fit pins that down by two constraints: sum(a) = 0 and
# sum(a^2) = number of groups. The free parameters are therefore those of
# the rows and ng - 2 coordinates of the scores on the constraint surface,
# taken along an orthonormal basis P of the directions orthogonal to 1 and a
# (the tangent space there). At a maximum the gradient along the two
# constrained directions is zero, so the information of the constrained
# model is P' J P in the score coordinates, with J the information of the
# unconstrained parameters.
#
# J has an arrow shape: a diagonal score block, one 3 x 3 block per row, and
# the couplings of each row with the scores. The row blocks are eliminated
# first (Schur complement), so that the cost is of order rows * groups^2.
# Each row's parameters are taken in units of that row (b / sd, c / sd,
# s / sd^2 with sd = sqrt(s)), which makes every block free of the data's
# units and well scaled. Rows whose standard deviation lies outside 2^-128
# to 2^128 are first divided by a power of two (which changes no rounding),
# so that no square of theirs underflows or overflows on the way; sd and s
# stay those of the data's units, by which row_covariance() scales back.

block_information <- function(a, b, cc, s, M, V, w, N) {
  nr <- length(b); ng <- length(a)
  w <- as.double(w)
  sd <- sqrt(s)
  e <- numeric(nr)
  out <- which(sd > 0 & is.finite(sd) & (sd < 2^-128 | sd > 2^128))
  if (length(out)) {
    e[out] <- floor(log2(sd[out]))
    info <- block_information(a, b * 2^-e, cc * 2^-e, s * 2^-e * 2^-e, M * 2^-e,
                              V * 2^-e * 2^-e, w, N)
    info$sd <- sd
    info$s <- s
    return(info)
  }
  # the residuals from the centred means, (M - cc) - b a', as the standard
  # errors have always been formed: block_residuals() groups them as
  # M - (b a' + cc), which moves the last bits of the covariances
  R <- M - cc - outer(b, a)
  Rw <- R * rep(w, each = nr)
  Q <- drop((R * R + V) %*% w)
  # gradient, in the row units
  g_b <- drop(Rw %*% a) / sd
  g_c <- rowSums(Rw) / sd
  g_s <- Q / (2 * s) - N / 2
  g_a <- colSums(Rw * (b / s))
  # the 3 x 3 row blocks (b, c, s), in the row units
  d_bb <- rep(sum(w * a * a), nr)
  d_bc <- rep(sum(w * a), nr)
  d_cc <- rep(sum(w), nr)
  d_bs <- g_b
  d_cs <- g_c
  d_ss <- Q / s - N / 2
  # couplings of the row parameters with the scores, nr x ng each
  A_b <- (outer(b, w * a) - Rw) / sd
  A_c <- outer(b / sd, w)
  A_s <- Rw * (b / s)
  j_aa <- w * sum(b * b / s)
  # inverse of every row block by its adjugate
  c11 <- d_cc * d_ss - d_cs * d_cs
  c12 <- d_bs * d_cs - d_bc * d_ss
  c13 <- d_bc * d_cs - d_bs * d_cc
  det <- d_bb * c11 + d_bc * c12 + d_bs * c13
  pd <- d_bb > 0 & d_bb * d_cc - d_bc * d_bc > 0 & det > 0
  inv <- list(bb = c11 / det, bc = c12 / det, bs = c13 / det,
              cc = (d_bb * d_ss - d_bs * d_bs) / det,
              cs = (d_bc * d_bs - d_bb * d_cs) / det,
              ss = (d_bb * d_cc - d_bc * d_bc) / det)
  E_b <- inv$bb * A_b + inv$bc * A_c + inv$bs * A_s
  E_c <- inv$bc * A_b + inv$cc * A_c + inv$cs * A_s
  E_s <- inv$bs * A_b + inv$cs * A_c + inv$ss * A_s
  C <- diag(j_aa, ng) - crossprod(A_b, E_b) - crossprod(A_c, E_c) - crossprod(A_s, E_s)
  P <- tangent_basis(a)
  S <- crossprod(P, C %*% P)
  S <- (S + t(S)) / 2
  U <- if (ncol(P)) tryCatch(chol(S), error = function(e) NULL) else matrix(0, 0, 0)
  list(sd = sd, s = s, g = list(b = g_b, c = g_c, s = g_s, a = g_a),
       inv = inv, E = list(b = E_b, c = E_c, s = E_s), A = list(b = A_b, c = A_c, s = A_s),
       P = P, U = U, pd = all(pd) && !is.null(U))
}

# An orthonormal basis of the directions orthogonal to 1 and a.
tangent_basis <- function(a) {
  ng <- length(a)
  if (ng <= 2L) return(matrix(0, ng, 0L))
  q <- qr.Q(qr(cbind(1, a)), complete = TRUE)
  q[, -(1:2), drop = FALSE]
}

# Half the Newton decrement, g' J^-1 g / 2: the rise of the log-likelihood to
# the maximum of its quadratic approximation. It is free of units and of the
# parameterisation; Inf where the information is not positive definite.
# With scores_fixed, the scores count as known (as when a row fitted exactly
# pins them down) and only the rows' parameters are measured.
newton_gap <- function(info, scores_fixed = FALSE) {
  if (!isTRUE(info$pd) && !(scores_fixed && all(is.finite(unlist(info$inv))))) return(Inf)
  g <- info$g; inv <- info$inv; A <- info$A
  h_b <- inv$bb * g$b + inv$bc * g$c + inv$bs * g$s
  h_c <- inv$bc * g$b + inv$cc * g$c + inv$cs * g$s
  h_s <- inv$bs * g$b + inv$cs * g$c + inv$ss * g$s
  rows <- sum(g$b * h_b + g$c * h_c + g$s * h_s)
  if (scores_fixed) return(if (is.finite(rows)) max(rows / 2, 0) else Inf)
  gu <- drop(crossprod(info$P, g$a - colSums(A$b * h_b + A$c * h_c + A$s * h_s)))
  z <- if (length(gu)) backsolve(info$U, gu, transpose = TRUE) else 0
  gap <- (rows + sum(z * z)) / 2
  if (is.finite(gap)) max(gap, 0) else Inf
}

# The covariance of the scores (in the full ng coordinates, singular along
# the constraints) and the 3 x 3 covariance blocks of the rows, in the
# data's units.
score_covariance <- function(info) {
  P <- info$P
  if (!ncol(P)) return(matrix(0, nrow(P), nrow(P)))
  Pi <- backsolve(info$U, t(P), transpose = TRUE)
  crossprod(Pi)
}

row_covariance <- function(info, Ca = score_covariance(info)) {
  E <- info$E; inv <- info$inv
  cov <- function(x, y) {
    extra <- if (length(Ca)) rowSums((E[[x]] %*% Ca) * E[[y]]) else 0
    inv[[paste0(x, y)]] + extra
  }
  sd <- info$sd; s <- info$s
  list(bb = cov("b", "b") * s, bc = cov("b", "c") * s, bs = cov("b", "s") * sd * s,
       cc = cov("c", "c") * s, cs = cov("c", "s") * sd * s, ss = cov("s", "s") * s * s)
}

# The same half Newton decrement as newton_gap(block_information(...)),
# computed without forming the couplings of each row with the scores: each
# coupling row is u r + p (w a) + q w, with r the row's weighted residuals in
# its units, so the eliminated score block is one weighted cross-product of
# the residuals plus rank-one terms. Each row's 3 x 3 block has the same
# upper-left 2 x 2 block A0 (slope and offset: sum(w a^2), sum(w a), sum(w)),
# so it is inverted through A0^-1 and the row's Schur complement sigma. The
# group weights are applied to the small products rather than to the
# residual matrix, which is read a few times and never copied. Returns the
# log-likelihood as well.
quick_gap <- function(a, b, cc, s, M, V, w, N) {
  ng <- length(a)
  w <- as.double(w)
  sd <- sqrt(s)
  R <- block_residuals(a, b, cc, M)
  Q <- drop((R * R + V) %*% w)
  ll <- rows_loglik(Q, s, N)
  wa <- w * a
  RW <- R %*% cbind(wa, w)
  g_b <- RW[, 1L] / sd
  g_c <- RW[, 2L] / sd
  g_s <- Q / (2 * s) - N / 2
  d_bb <- sum(wa * a); d_bc <- sum(wa); d_cc <- sum(w)
  det0 <- d_bb * d_cc - d_bc * d_bc
  if (!(d_bb > 0 && det0 > 0)) return(list(gap = Inf, logLik = ll))
  e_bb <- d_cc / det0; e_bc <- -d_bc / det0; e_cc <- d_bb / det0
  p_b <- e_bb * g_b + e_bc * g_c
  p_c <- e_bc * g_b + e_cc * g_c
  q <- g_b * p_b + g_c * p_c
  # sigma = d_ss - q, with d_ss = Q / s - N / 2 = 2 g_s + N / 2
  sigma <- 2 * g_s + N / 2 - q
  if (!all(sigma > 0)) return(list(gap = Inf, logLik = ll))
  h_s <- (g_s - q) / sigma
  rows <- sum(q + (q - g_s) * (q - g_s) / sigma)
  P <- tangent_basis(a)
  if (!ncol(P)) return(list(gap = max(rows / 2, 0), logLik = ll))
  beta <- b / sd
  b2 <- beta * beta
  u <- p_b + beta
  # al_rr = i_bb - 2 beta i_bs + beta^2 i_ss, al_ra = beta^2 i_bs - beta i_bb,
  # al_rw = beta^2 i_cs - beta i_bc, with i the inverse of the row block
  al_rr <- e_bb + u * u / sigma
  al_ra <- -beta * (e_bb + p_b * u / sigma)
  al_rw <- -beta * (e_bc + p_c * u / sigma)
  # h_b - beta h_s, with h_b = p_b (1 - h_s)
  hv <- p_b * (1 - h_s) - beta * h_s
  # cross-products with the residuals in the rows' units, R / sd, weighted
  # by the groups afterwards
  cr <- crossprod(R, cbind(beta, al_ra, al_rw, hv) / sd) * w
  rr <- crossprod(R * (al_rr / s), R) * tcrossprod(w)
  ra <- cr[, 2L]; rw <- cr[, 3L]
  pb2 <- p_b * b2 / sigma
  s_bb <- sum(b2) * e_bb + sum(pb2 * p_b)
  s_bc <- sum(b2) * e_bc + sum(pb2 * p_c)
  s_cc <- sum(b2) * e_cc + sum(p_c * p_c * b2 / sigma)
  corr <- rr + outer(ra, wa) + outer(wa, ra) + outer(rw, w) + outer(w, rw) +
    s_bb * outer(wa, wa) + s_bc * (outer(wa, w) + outer(w, wa)) + s_cc * outer(w, w)
  C <- diag(w * sum(b2), ng) - corr
  # the scores' gradient with the rows eliminated
  hb <- p_b * (1 - h_s); hc <- p_c * (1 - h_s)
  v <- cr[, 1L] - wa * sum(beta * hb) - w * sum(beta * hc) + cr[, 4L]
  S <- crossprod(P, C %*% P)
  U <- tryCatch(chol((S + t(S)) / 2), error = function(e) NULL)
  if (is.null(U)) return(list(gap = Inf, logLik = ll))
  z <- backsolve(U, drop(crossprod(P, v)), transpose = TRUE)
  gap <- (rows + sum(z * z)) / 2
  list(gap = if (is.finite(gap)) max(gap, 0) else Inf, logLik = ll)
}

# The information of a fit, with the exactly fitted rows set aside.
fit_information <- function(object) {
  if (length(object$scores) < 2L)
    stop_arg("object", "is a fit with a single group, which has no maximum to take standard ",
             "errors at")
  # the working values: variances of rows above about 1e154 overflow in the
  # data's units, but not on the scale the fit was made on
  if (!all_finite(working_scale(object)$fit))
    stop_arg("object", "is a fit that broke down (values not finite)")
  exact <- object$exact_rows
  if (is.null(exact))
    exact <- exact_fit_rows(object$variances, object$means, object$block_variances)
  if (n <- length(exact))
    warning(sprintf("%s fitted exactly (%s): %s standard errors and those of the scores are NaN",
                    ngettext(n, "1 row is", paste(n, "rows are")),
                    name_rows(exact, names(object$slopes), 5L, "row"),
                    ngettext(n, "its", "their")), call. = FALSE)
  keep <- if (length(exact)) -exact else seq_along(object$slopes)
  # formed on the scale the fit was made on, its sd and s back in the data's
  # units (by which the covariances are scaled)
  e <- object$row_scale
  rescaled <- !is.null(object$working)
  object <- working_scale(object)$fit
  info <- block_information(object$scores, object$slopes[keep], object$offsets[keep],
                            object$variances[keep], object$means[keep, , drop = FALSE],
                            object$block_variances[keep, , drop = FALSE], object$sizes,
                            object$total)
  if (rescaled) {
    info$sd <- info$sd * 2^e[keep]
    info$s <- info$s * 2^e[keep] * 2^e[keep]
  }
  if (!info$pd)
    warning("the observed information is not positive definite: the fit is not at a ",
            "maximum, and the standard errors are not meaningful", call. = FALSE)
  list(info = info, keep = seq_along(object$slopes)[keep])
}
