# Fixtures and independent references shared by the block-fit tests
# (test-block-fit-*.R). Each reference is written from the model's
# definition: observation (i, j) of row k in group l is normal with mean
# offsets[k] + slopes[k] * scores[l] and variance variances[k].

# Two rows, three groups of sizes 2, 1 and 3, every value a small binary
# fraction so that the summaries are exact.
obs <- rbind(r1 = c(1, 2, 5, 0.5, 1.5, 4), r2 = c(4, 6, 2, 1, 1, 0.25))
grp <- factor(c("a", "a", "b", "c", "c", "c"), levels = c("a", "b", "c"))

# Two groups of 1000 and 1 observations: the routine creeps towards the
# maximum, which has a closed form (two groups saturate the means: each row
# keeps its group means and its pooled within-group variance).
slow_case <- function() {
  set.seed(3)
  x <- matrix(rnorm(10 * 1001), 10)
  x[, 1001] <- x[, 1001] + 3
  list(x = x, g = factor(rep(c("a", "b"), c(1000, 1))))
}

# The maximum log-likelihood of two groups, in closed form: each row keeps
# its group means and its pooled within-group variance.
closed_form_loglik <- function(x, g) {
  s <- block_summary(x, g)
  v <- drop(s$variances %*% s$sizes) / s$total
  sum(-(s$total / 2) * log(2 * pi * v) - s$total / 2)
}

# The log-likelihood of the raw observations under the model, written from
# dnorm() alone.
raw_loglik <- function(x, g, a, b, cc, s)
  sum(dnorm(x, mean = cc + outer(b, a[as.integer(g)]), sd = sqrt(s), log = TRUE))

# The covariance of all estimates from the numerical Hessian of raw_loglik().
hessian_vcov <- function(fit, x, g)
  constrained_vcov(fit, function(a, b, cc, s) raw_loglik(x, g, a, b, cc, s))

# The numerical Hessian of the fit's own log-likelihood on the constraint
# surface (see constrained_vcov()).
numeric_vcov <- function(fit)
  unname(constrained_vcov(fit, function(a, b, cc, s)
    Olvara:::block_loglik(a, b, cc, s, fit$means, fit$block_variances, fit$sizes, fit$total)))

rel_err <- function(got, want) max(abs(got - want)) / max(abs(want))

# Row k's slope test from its definition: the scores without row k are the
# leading eigenvector of the other rows' standardised between-group
# deviations; row k's observations regressed on them by lm().
loo_slope_tests <- function(fit, x, g) {
  n <- tabulate(g); N <- length(g)
  Z <- t(apply(x, 1, function(r) {
    m <- tapply(r, g, mean)
    sqrt(n) * (m - mean(r)) / sqrt(sum((r - mean(r))^2))
  }))
  a <- unname(fit$scores)
  t(vapply(seq_len(nrow(x)), function(k) {
    v <- eigen(crossprod(Z[-k, , drop = FALSE]))$vectors[, 1]
    sc <- v / sqrt(n)
    if (sum(sc * a * n) < 0) sc <- -sc
    co <- summary(lm(x[k, ] ~ sc[as.integer(g)]))$coefficients[2, ]
    c(co[["t value"]], co[["Pr(>|t|)"]])
  }, numeric(2)))
}

# Unequal groups of 3 to 8 observations, 20 rows of one pattern.
unit_case <- function() {
  set.seed(1)
  g <- factor(rep(1:6, c(3, 4, 5, 6, 7, 8)))
  x <- outer(rep(0.7, 20), rnorm(6)[g]) + matrix(rnorm(20 * length(g)), 20)
  rownames(x) <- paste0("r", 1:20)
  list(x = x, g = g)
}

# Unequal groups, rows of different scales and strengths of effect.
evidence_case <- function(seed = 4) {
  set.seed(seed)
  sizes <- c(3, 7, 4, 9)
  g <- factor(rep(c("a", "b", "c", "d"), sizes))
  a <- c(-1.2, 0.1, 0.4, 1.3)[g]
  x <- rbind(r1 = 2 + 1.5 * a, r2 = -1 + 0.6 * a, r3 = 10 + 0 * a, r4 = 0.3 * a,
             r5 = 5 - 0.8 * a) + matrix(rnorm(5 * 23), 5) * c(1, 0.5, 2, 0.2, 1.5)
  list(x = x, g = g)
}

# Unequal groups, five of them, three rows on different scales.
methods_case <- function() {
  set.seed(6)
  g <- factor(rep(c("p", "q", "r", "s", "t"), c(5, 8, 6, 3, 9)))
  x <- 1 + outer(c(1, -0.5, 2), c(-1, 0, 0.4, 1.2, -0.6)[g]) + matrix(rnorm(93), 3) * c(1, 0.3, 2)
  dimnames(x) <- list(c("k1", "k2", "k3"), sprintf("obs%02d", seq_len(ncol(x))))
  list(x = x, g = g, fit = block_fit(x, g))
}

# Two groups of a single observation among five.
single_case <- function() {
  set.seed(13)
  g <- factor(rep(c("p", "q", "r", "s", "t"), c(1, 7, 5, 1, 9)))
  x <- 2 + outer(c(1.5, -1, 0.7), c(-1, 0, 0.4, 1.2, -0.6)[g]) + matrix(rnorm(69), 3)
  dimnames(x) <- list(c("k1", "k2", "k3"), NULL)
  list(x = x, g = g, fit = suppressWarnings(block_fit(x, g)))
}

# The profile log-likelihood of free scores a on raw data x with groups g.
profile_ref <- function(a, x, g) {
  X <- cbind(1, a[as.integer(g)])
  N <- ncol(x)
  ll <- 0
  for (k in seq_len(nrow(x))) {
    rss <- sum(stats::lm.fit(X, x[k, ])$residuals^2)
    ll <- ll - (N / 2) * log(2 * pi * rss / N) - N / 2
  }
  ll
}

# The best maximum BFGS finds from `starts` random starts.
best_profile <- function(x, g, starts = 30L, seed = 11L) {
  G <- nlevels(g)
  # the profile likelihood by the block means: the same value, much faster
  w <- tabulate(g, G)
  M <- t(rowsum(t(x), g)) / rep(w, each = nrow(x))
  ss_within <- rowSums((x - M[, as.integer(g), drop = FALSE])^2)
  N <- ncol(x)
  f <- function(a) {
    ac <- a - sum(w * a) / N
    Mc <- M - drop(M %*% w) / N
    b <- drop(Mc %*% (w * ac)) / sum(w * ac^2)
    rss <- rowSums((Mc - outer(b, ac))^2 * rep(w, each = nrow(M))) + ss_within
    -sum(-(N / 2) * log(2 * pi * rss / N) - N / 2)
  }
  set.seed(seed)
  best <- -Inf
  for (i in seq_len(starts)) {
    o <- stats::optim(stats::rnorm(G), f, method = "BFGS",
                      control = list(maxit = 1000, reltol = 1e-14))
    if (-o$value > best) { best <- -o$value; a <- o$par }
  }
  list(logLik = best, scores = a, check = profile_ref(a, x, g))
}

# Competing patterns: nA rows follow scores sA with unit noise, nB rows
# scores sB almost exactly.
trap_data <- function(seed, G, nA, nB, sizes = rep(6, G)) {
  set.seed(seed)
  sA <- rnorm(G); sB <- rnorm(G)
  g <- factor(rep(seq_len(G), sizes))
  n <- length(g)
  x <- outer(rep(0.7, nA), sA[g]) + matrix(rnorm(nA * n), nA)
  if (nB > 0) x <- rbind(x, outer(rep(1, nB), sB[g]) + 0.01 * matrix(rnorm(nB * n), nB))
  list(x = x, g = g)
}
