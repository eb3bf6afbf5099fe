# Plain, obviously correct R versions of the native routines, the twins of
# tests/fuzz/reference.cpp line for line (k-means aside, see ref_ckmeans):
# a change to one belongs in the other. Every sum is an explicit loop
# (`s <- s + v`): sum() and mean() accumulate in long double and would give
# other bits.

whole_abs <- function(v) abs(trunc(v))

ref_elements <- function(x, n, offset, stride) {
  if (n < 1) return(numeric())
  x[offset + (seq_len(n) - 1) * stride + 1]
}

ref_pearson <- function(x, y, n = length(x), xo = 0, yo = 0, xs = 1, ys = 1) {
  xv <- ref_elements(x, n, xo, xs)
  yv <- ref_elements(y, n, yo, ys)
  sxy <- 0; sxx <- 0; syy <- 0
  for (t in seq_along(xv)) {
    sxy <- sxy + xv[t] * yv[t]
    sxx <- sxx + xv[t] * xv[t]
    syy <- syy + yv[t] * yv[t]
  }
  1 - sxy / (sqrt(sxx) * sqrt(syy))
}

ref_euclidean <- function(x, y, n = length(x), xo = 0, yo = 0, xs = 1, ys = 1) {
  xv <- ref_elements(x, n, xo, xs)
  yv <- ref_elements(y, n, yo, ys)
  s <- 0
  for (t in seq_along(xv)) {
    d <- xv[t] - yv[t]
    s <- s + d * d
  }
  s
}

ref_manhattan <- function(x, y, n = length(x), xo = 0, yo = 0, xs = 1, ys = 1) {
  xv <- ref_elements(x, n, xo, xs)
  yv <- ref_elements(y, n, yo, ys)
  s <- 0
  for (t in seq_along(xv)) s <- s + whole_abs(xv[t] - yv[t])
  s
}

ref_absolutepearson <- function(...) whole_abs(ref_pearson(...))

ref_distances <- list(pearson = ref_pearson, euclidean = ref_euclidean,
                      manhattan = ref_manhattan,
                      absolutepearson = ref_absolutepearson)

# ckmeans_c in R: same arguments, same results (including the pass count
# in `max_iter` and -1 for points no centre could take). The steps are
# ckmeans() of reference.cpp in its order; where that loops over points and
# centres, the distances of all pairs are formed here as one matrix, each
# element still its own running sum from +0.0 in coordinate order (so the
# same bits), and the nearest centre is the first strictly smaller one.
ref_ckmeans <- function(data, n_points, n_dims, centres, n_clusters, labels,
                        max_iter, sizes, within_ss, metric) {
  n <- max(n_points, 0); p <- max(n_dims, 0); k <- max(n_clusters, 0)
  x <- matrix(data[seq_len(n * p)], n, p)
  cen <- matrix(centres[seq_len(k * p)], k, p)
  distances <- function(cen) {
    D <- matrix(0, n, k)
    if (metric %in% c(1, 4)) {
      sxx <- numeric(n); syy <- numeric(k)
      for (l in seq_len(p)) {
        D <- D + outer(x[, l], cen[, l])
        sxx <- sxx + x[, l] * x[, l]
        syy <- syy + cen[, l] * cen[, l]
      }
      D <- 1 - D / outer(sqrt(sxx), sqrt(syy))
      if (metric == 4) D <- whole_abs(D)
    } else {
      for (l in seq_len(p)) {
        d <- outer(x[, l], cen[, l], "-")
        D <- D + if (metric == 2) d * d else whole_abs(d)
      }
    }
    D
  }
  labels[seq_len(n)] <- -1L
  passes <- 1L
  if (max_iter >= 1 && n >= 1) {
    pass <- 1L
    repeat {
      D <- distances(cen)
      best <- rep(Inf, n); lab <- rep(-1L, n)
      for (c in seq_len(k)) {
        closer <- !is.na(D[, c]) & D[, c] < best
        best[closer] <- D[closer, c]
        lab[closer] <- c
      }
      changed <- any(lab != labels[seq_len(n)])
      labels[seq_len(n)] <- lab
      if (!changed) { passes <- pass; break }
      sizes[seq_len(k)] <- 0L
      cen[] <- 0
      for (i in seq_len(n)) {
        c <- lab[i]
        if (c < 1) next
        sizes[c] <- sizes[c] + 1L
        cen[c, ] <- cen[c, ] + x[i, ]
      }
      cen <- cen / sizes[seq_len(k)]
      if (pass == max_iter) { passes <- max_iter + 1L; break }
      pass <- pass + 1L
    }
    centres[seq_len(k * p)] <- as.vector(cen)
  }
  within_ss[seq_len(k)] <- 0
  for (i in seq_len(n)) {
    c <- labels[i]
    if (c < 1) next
    for (l in seq_len(p)) {
      d <- x[i, l] - cen[c, l]
      within_ss[c] <- within_ss[c] + d * d
    }
  }
  list(data = data, n_points = n_points, n_dims = n_dims, centres = centres,
       n_clusters = n_clusters, labels = labels, max_iter = passes,
       sizes = sizes, within_ss = within_ss, metric = metric)
}

# XPN_MLE_C_C in R, also returning the number of iterations made.
ref_block_fit <- function(block_means, scores, slopes, offsets, variances,
                          block_vars, n_rows, n_groups, n_total, group_sizes) {
  M <- block_means; V <- block_vars
  a <- scores; b <- slopes; cc <- offsets; s <- variances
  R <- n_rows; G <- n_groups; N <- as.double(n_total); L <- as.double(G)
  w <- as.double(group_sizes)
  at <- function(k, l) k + (l - 1) * R
  largest <- function(v) {
    D <- 0
    for (x in v) if (!is.na(x) && x > D) D <- x
    D
  }
  prev <- c(a, b, cc, s)
  D <- largest(prev)
  t <- 0L
  repeat {
    t <- t + 1L
    for (k in seq_len(R)) {
      sm <- 0
      for (l in seq_len(G)) sm <- sm + (M[at(k, l)] - b[k] * a[l]) * w[l]
      cc[k] <- sm / N
    }
    if (R > 0) {
      sm <- 0
      for (k in seq_len(R)) sm <- sm + b[k]
      if (!is.na(sm) && sm < 0) b <- -b
    }
    S <- 0
    for (k in seq_len(R)) S <- S + (b[k] * b[k]) / s[k]
    Tw <- 0
    if (G > 0) {
      for (l in seq_len(G)) {
        sm <- 0
        for (k in seq_len(R)) sm <- sm + ((M[at(k, l)] - cc[k]) * b[k]) / s[k]
        a[l] <- sm / S
      }
      sm <- 0
      for (l in seq_len(G)) sm <- sm + a[l]
      a <- a - sm / L
      Q <- 0
      for (l in seq_len(G)) Q <- Q + a[l] * a[l]
      a <- a * sqrt(L / Q)
      for (l in seq_len(G)) Tw <- Tw + (w[l] * a[l]) * a[l]
    }
    for (k in seq_len(R)) {
      sm <- 0
      for (l in seq_len(G)) sm <- sm + ((M[at(k, l)] - cc[k]) * a[l]) * w[l]
      b[k] <- sm / Tw
    }
    for (k in seq_len(R)) {
      sm <- 0
      for (l in seq_len(G)) {
        r <- (M[at(k, l)] - cc[k]) - a[l] * b[k]
        sm <- sm + (r * r + V[at(k, l)]) * w[l]
      }
      v <- sm / N
      s[k] <- if (!is.na(v) && v == 0) 2^-1022 else v
    }
    now <- c(a, b, cc, s)
    delta <- 0
    for (j in seq_along(now)) delta <- delta + (prev[j] - now[j]) * (prev[j] - now[j])
    theta <- D * 1e-16
    prev <- now
    D <- largest(now)
    if (!(!is.na(delta) && delta > theta && t <= 99)) break
  }
  list(scores = a, slopes = b, offsets = cc, variances = s, iterations = t)
}

# The covariance of all estimates of a block fit (in the order of coef()) as
# the inverse of the numerical Hessian of loglik(scores, slopes, offsets,
# variances) on the constraint surface: the scores move along an orthonormal
# basis orthogonal to 1 and to the scores, and are put back on the surface
# (centred, sum of squares = groups).
constrained_vcov <- function(fit, loglik) {
  a0 <- unname(fit$scores); ng <- length(a0); nr <- length(fit$slopes)
  P <- qr.Q(qr(cbind(1, a0)), complete = TRUE)[, -(1:2), drop = FALSE]
  k <- ncol(P)
  ll <- function(th) {
    a <- a0 + drop(P %*% th[seq_len(k)])
    a <- (a - mean(a)) * sqrt(ng / sum((a - mean(a))^2))
    r <- th[-seq_len(k)]
    loglik(a, r[1:nr], r[nr + 1:nr], r[2 * nr + 1:nr])
  }
  th0 <- c(rep(0, k), unname(fit$slopes), unname(fit$offsets), unname(fit$variances))
  p <- length(th0)
  h <- 1e-4 * pmax(abs(th0), 0.1)
  H <- matrix(0, p, p)
  for (i in 1:p) for (j in i:p) {
    e <- function(si, sj) { t <- th0; t[i] <- t[i] + si * h[i]; t[j] <- t[j] + sj * h[j]; ll(t) }
    H[i, j] <- H[j, i] <- (e(1, 1) - e(1, -1) - e(-1, 1) + e(-1, -1)) / (4 * h[i] * h[j])
  }
  J <- matrix(0, ng + 3 * nr, p)
  J[seq_len(ng), seq_len(k)] <- P
  J[ng + seq_len(3 * nr), k + seq_len(3 * nr)] <- diag(3 * nr)
  V <- J %*% solve(-H) %*% t(J)
  dimnames(V) <- list(names(coef(fit)), names(coef(fit)))
  V
}

# The messages of all warnings (or messages) an expression gives, muffled,
# and its value.
warnings_and_value <- function(expr) signals_and_value(expr, "warning", "muffleWarning")
messages_and_value <- function(expr) signals_and_value(expr, "message", "muffleMessage")

signals_and_value <- function(expr, class, restart) {
  msgs <- character()
  value <- withCallingHandlers(expr, condition = function(cnd) {
    if (!inherits(cnd, class)) return()
    msgs <<- c(msgs, conditionMessage(cnd))
    invokeRestart(restart)
  })
  list(value = value, messages = msgs)
}
