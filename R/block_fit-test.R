# The tests of no effect: the test of no group effect (its statistic in
# closed form, its reference distributions, and the test itself,
# no_effect_test()) and the per-row tests of a zero slope.
#
# With the scores profiled out, row k of the fit regresses its group means
# on the scores (weights the group sizes), so its residual sum of squares is
# SST_k * (1 - (z_k'v)^2): z_k is the row's between-group deviation
# sqrt(n_l) * (mean_kl - mean_k) divided by sqrt(SST_k), and v is the unit
# vector of the weighted-centred scores times sqrt(n_l). The likelihood
# ratio statistic is therefore
#   T = max over unit v of  -N * sum_k log(1 - (z_k'v)^2).
# Under no group effect (every row's N observations independent normal with
# one mean and variance) z_k is the projection of a uniform point of the
# unit sphere in N - 1 dimensions on a (G - 1)-dimensional subspace, and
# the rows are independent: the law of T depends on R, G and N alone, not
# on the group sizes, the row means or the row variances. Every reference
# below is a way of getting that law.

# The standardised between-group deviations of the rows (R x G, every row
# orthogonal to sqrt(sizes)), from the block summaries.
between_deviations <- function(M, V, w, N) {
  w <- as.double(w)
  c0 <- drop(M %*% w) / N
  D <- M - c0
  sst <- drop((D * D + V) %*% w)
  Z <- sweep(D, 2L, sqrt(w), `*`) / sqrt(sst)
  Z[!is.finite(Z)] <- 0
  list(Z = Z, sst = sst)
}

# The profile statistic: the maximum over unit v of -N sum log(1 - (Z v)^2),
# from the leading eigenvectors of Z'Z (and from `v0` if given). Each step is
# a Newton step on the sphere where that raises the objective, else a
# minorise-maximise step: -N log(1 - r) is convex in r, so its tangent at the
# current v minorises it, and the best v for the tangent is the leading
# eigenvector of Z' diag(1 / (1 - r)) Z, which never lowers the objective.
profile_statistic <- function(Z, N, v0 = NULL, nstart = 2L, tol = 1e-10, maxit = 500L) {
  p <- ncol(Z)
  e <- eigen(crossprod(Z), symmetric = TRUE)$vectors
  starts <- e[, seq_len(min(nstart, p)), drop = FALSE]
  if (!is.null(v0)) starts <- cbind(v0 / sqrt(sum(v0 * v0)), starts)
  objective <- function(v) -N * sum(log1p(-drop(Z %*% v)^2))
  best <- -Inf; bv <- starts[, 1L]
  for (j in seq_len(ncol(starts))) {
    v <- starts[, j]
    f <- objective(v)
    for (it in seq_len(maxit)) {
      if (!is.finite(f)) break
      t <- drop(Z %*% v)
      w <- 1 / (1 - t * t)
      grad <- 2 * N * drop(crossprod(Z, w * t))
      H <- 2 * N * crossprod(Z, Z * (w + 2 * (t * w)^2))
      # Newton on the sphere: tangent gradient and Hessian at v
      Pt <- diag(p) - tcrossprod(v)
      gt <- drop(Pt %*% grad)
      Ht <- Pt %*% H %*% Pt - sum(v * grad) * Pt
      step <- tryCatch(-drop(qr.solve(Ht + tcrossprod(v), gt)), error = function(e) NULL)
      nv <- NULL
      if (!is.null(step)) {
        cand <- v + step
        cand <- cand / sqrt(sum(cand * cand))
        if (isTRUE(objective(cand) > f)) nv <- cand
      }
      if (is.null(nv)) nv <- eigen(crossprod(Z, Z * w), symmetric = TRUE)$vectors[, 1L]
      fn <- objective(nv)
      if (!isTRUE(fn > f)) break
      done <- fn - f <= tol * abs(fn)
      v <- nv; f <- fn
      if (done) break
    }
    if (isTRUE(f > best)) { best <- f; bv <- v }
  }
  list(statistic = best, direction = bv)
}

# Runs `code` on a fixed private stream of random numbers and restores the
# caller's generator (its kind and state) afterwards: the reference of the
# default test is the same for every call, and the caller's stream is left
# as it was.
with_private_stream <- function(code, seed = 20171L) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    suppressWarnings(do.call(RNGkind, as.list(kind)))
    if (had) assign(".Random.seed", old, envir = env)
    else if (exists(".Random.seed", envir = env, inherits = FALSE))
      rm(".Random.seed", envir = env)
  })
  suppressWarnings(RNGkind("Mersenne-Twister", "Inversion", "Rejection"))
  set.seed(seed)
  code
}

null_starts <- function(R, G) if (R < 2L * (G - 1L)) 2L else 1L

# B draws of T under no group effect, from its exact law (R rows, G groups,
# N observations per row), by the generator in use.
exact_null_draws <- function(R, G, N, B) {
  p <- G - 1L
  out <- numeric(B)
  for (b in seq_len(B)) {
    g <- matrix(stats::rnorm(R * p), R, p)
    rest <- if (N > G) stats::rchisq(R, N - G) else 0
    Z <- g / sqrt(rowSums(g * g) + rest)
    # two starts where the rows are few against the dimensions, as local
    # maxima are common there
    out[b] <- profile_statistic(Z, N, nstart = null_starts(R, G))$statistic
  }
  out
}

# B draws of the largest eigenvalue of a Wishart_p(R, I) matrix, through the
# Bartlett factor (the nonzero eigenvalues of W_p(R) are those of W_R(p)).
wishart_max_draws <- function(R, p, B) {
  q <- min(R, p); df <- max(R, p)
  out <- numeric(B)
  low <- lower.tri(diag(q))
  for (b in seq_len(B)) {
    A <- diag(sqrt(stats::rchisq(q, df - seq_len(q) + 1)), q)
    A[low] <- stats::rnorm(q * (q - 1) / 2)
    out[b] <- if (q == 1L) A[1L]^2 else svd(A, 0L, 0L)$d[1L]^2
  }
  out
}

# The mean of -N log(1 - r) for r ~ Beta(1/2, (N - 2)/2): one row's term in
# a fixed direction under no group effect, which the largest-eigenvalue
# limit takes to be 1 (a chi-squared on 1 df).
row_term_mean <- function(N) N * (digamma((N - 1) / 2) - digamma((N - 2) / 2))

# P(sum of R independent -N log(1 - B_k) >= x), B_k ~ Beta(1/2, (N - 2)/2):
# the law of T with two groups. Exact for one row; for more, the
# Lugannani-Rice saddlepoint approximation from the cumulant generating
# function, which is closed-form: E exp(theta * t) = E (1 - B)^(-N theta)
# is a ratio of beta functions. In u = (N - 2)/2 - N theta,
#   K'(u)  = R N (psi(u + 1/2) - psi(u)),
#   K''(u) = R N^2 (psi'(u) - psi'(u + 1/2)).
two_group_tail <- function(x, R, N) {
  a <- (N - 2) / 2
  if (!is.finite(x)) return(if (x > 0) 0 else 1)
  if (x <= 0) return(1)
  if (R == 1L) return(stats::pbeta(-expm1(-x / N), 0.5, a, lower.tail = FALSE))
  K <- function(u) R * (lgamma(u) - lgamma(a) + lgamma(a + 0.5) - lgamma(u + 0.5))
  K1 <- function(u) R * N * (digamma(u + 0.5) - digamma(u))
  K2 <- function(u) R * N^2 * (trigamma(u) - trigamma(u + 0.5))
  mean <- K1(a)
  # K1 falls from infinity (u -> 0) to 0 (u -> infinity)
  lo <- log(1e-300); hi <- log(1e300)
  u <- exp(stats::uniroot(function(lu) K1(exp(lu)) - x, c(lo, hi), tol = 1e-14)$root)
  theta <- (a - u) / N
  w2 <- 2 * (theta * x - K(u))
  if (abs(x - mean) < 1e-6 * sqrt(K2(a))) {
    # at the mean the formula is 0/0: its limit, from the third cumulant
    k3 <- R * N^3 * (psigamma(a + 0.5, 2L) - psigamma(a, 2L))
    return(0.5 + k3 / (6 * sqrt(2 * pi) * K2(a)^1.5))
  }
  w <- sign(theta) * sqrt(max(w2, 0))
  s <- theta * sqrt(K2(u))
  p <- stats::pnorm(w, lower.tail = FALSE) + stats::dnorm(w) * (1 / s - 1 / w)
  min(max(p, 0), 1)
}

# The reference distributions, by name, as printed and as chosen.
test_names <- c(auto = "auto", exact = "exact", simulation = "simulation",
                wishart = "wishart", permutation = "permutation", chisq = "chisq")

reference_label <- function(ref, B) {
  switch(ref,
         exact = "exact law of the sum over rows (saddlepoint)",
         exact1 = "exact F law of the one-way analysis of variance (one row)",
         none = "none (a single group)",
         simulation = sprintf("exact null law, %d fixed simulations", B),
         wishart = "largest-eigenvalue (Wishart) limit, statistic divided by its per-row null mean",
         permutation = sprintf("permutation of the group labels, %d draws", B),
         chisq = "chi-squared (large-sample), approximate")
}

# The default reference for R rows, G groups and N observations: exact for
# two groups; with more, the exact null by a fixed simulation where that is
# cheap, otherwise the largest-eigenvalue limit, which needs large groups.
default_reference <- function(R, G, N) {
  if (G == 2L) return("exact")
  if (R * (G - 1)^2 <= simulation_budget) "simulation" else "wishart"
}
# A draw costs about 0.3 ms plus 10 ns times R (G - 1)^2: the default
# simulations stay within about a second (once per shape: they are cached).
simulation_budget <- 20000
reference_size <- function(R, G) if (R * (G - 1)^2 <= 5000) 1999L else 999L

# Cached reference draws, keyed by their kind and dimensions: repeated
# tests of fits of one shape pay for them once.
reference_cache <- new.env(parent = emptyenv())
cached_draws <- function(key, make) {
  if (is.null(reference_cache[[key]])) reference_cache[[key]] <- make()
  reference_cache[[key]]
}

# The upper tail of a statistic in a sample of draws, counting the
# statistic itself as one of them, (1 + #{draws >= x}) / (B + 1).
draw_tail <- function(x, draws) (1 + sum(draws >= x * (1 - 1e-12))) / (length(draws) + 1)

# The permutation draws of T: the group labels of the columns of `data`
# permuted B times (by the generator in use), each permutation's statistic
# computed in closed form from the permuted block means, as the observed one.
permutation_draws <- function(data, groups, N, B) {
  gi <- as.integer(groups)
  ng <- nlevels(groups)
  sizes <- tabulate(gi, ng)
  ctr <- data - rowMeans(data)
  sst <- rowSums(ctr * ctr)
  Xs <- ctr / sqrt(sst)
  Xs[!is.finite(Xs)] <- 0
  tX <- t(Xs)
  stat <- function(lab) {
    Z <- t(rowsum(tX, lab, reorder = TRUE) / sqrt(sizes))
    profile_statistic(Z, N, nstart = 1L)$statistic
  }
  obs <- stat(gi)
  draws <- vapply(seq_len(B), function(b) stat(gi[sample.int(length(gi))]), numeric(1))
  list(observed = obs, draws = draws)
}

# P(largest eigenvalue of Wishart_p(R, I) >= x). The nonzero eigenvalues of
# W_p(R) are those of W_R(p). For one dimension it is the chi-squared on R
# df; up to 8 dimensions the law is taken from 4999 fixed simulations of the
# Bartlett factor (cached; their cost does not grow with R), as the
# Tracy-Widom approximation is a little liberal there (0.055-0.058 at 0.05
# for p = 2 and 5); beyond, the Tracy-Widom limit with the centring and
# scaling of the real case, (sqrt(n - 1/2) + sqrt(p - 1/2))^2, and the
# shifted-gamma form of its distribution function, within 0.005 of 0.05
# against simulation for p = 9 and 29, R = 20 to 10000
# (bench/block_fit-calibration.R).
wishart_tail <- function(x, R, p) {
  q <- min(R, p); n <- max(R, p)
  if (q == 1L) return(stats::pchisq(x, n, lower.tail = FALSE))
  if (q <= 8L) {
    key <- paste("wishart", q, n, sep = ":")
    draws <- cached_draws(key, function() with_private_stream(wishart_max_draws(n, q, 4999L)))
    return(draw_tail(x, draws))
  }
  a <- sqrt(n - 0.5); b <- sqrt(q - 0.5)
  mu <- (a + b)^2
  sigma <- (a + b) * (1 / a + 1 / b)^(1 / 3)
  stats::pgamma((x - mu) / sigma + 9.84801, shape = 46.446, scale = 0.186054,
                lower.tail = FALSE)
}

# Below this many observations per group on average, the largest-eigenvalue
# limit is marked approximate.
wishart_min_size <- 20

# Per-row tests of a zero slope. Row k is tested against scores estimated
# without it: its regression on those scores (weights the group sizes, N
# observations) then has the exact t law on N - 2 df under a zero slope,
# whatever the other rows do, as they are independent of it. The scores
# without row k are the leading eigenvector of the other rows' standardised
# between-group deviations, sum over j != k of z_j z_j' (the fit's start,
# which needs no iteration); with two groups they are the fit's scores.
# Dropping row k is a rank-one downdate of the whole matrix, whose leading
# eigenvector solves a secular equation (found by bisection, all rows at
# once). Weighting the rows as the fit does would make the scores depend on
# row k again through the weights, and the tests liberal under no effect.
row_slope_tests <- function(object) {
  object <- working_scale(object)$fit
  M <- object$means; w <- as.double(object$sizes); N <- object$total
  nr <- nrow(M); ng <- ncol(M)
  d <- between_deviations(M, object$block_variances, w, N)
  Z <- d$Z
  a <- object$scores - sum(w * object$scores) / sum(w)
  v <- sqrt(w) * a
  v <- v / sqrt(sum(v * v))
  r <- rowSums(Z * Z)
  exact <- r >= 1 - 1e-12
  zv <- if (ng == 2L) drop(Z %*% v) else loo_projections(Z, rep(1, nr), v)
  rr <- pmin(zv^2, 1)
  df <- N - 2
  stat <- sign(zv) * sqrt(df * rr / (1 - rr))
  stat[exact | seq_len(nr) %in% object$exact_rows | !is.finite(stat)] <- NA_real_
  p <- 2 * stats::pt(-abs(stat), df)
  list(statistic = stat, p.value = p, p.adjusted = stats::p.adjust(p, "BH"), df = df)
}

# z_k' v_(-k) for every row, v_(-k) the leading eigenvector of
# sum over j != k of wt_j z_j z_j', oriented along v.
loo_projections <- function(Z, wt, v) {
  e <- eigen(crossprod(Z, Z * wt), symmetric = TRUE)
  lam <- e$values; Q <- e$vectors
  q <- Z %*% Q                      # rows in the eigenbasis
  rho <- wt
  # the leading root mu of 1 = rho * sum_i q_i^2 / (lam_i - mu) lies in
  # (lam_2, lam_1) (interlacing), where the right side rises from -Inf to Inf
  lo <- rep(lam[2L], nrow(Z))
  hi <- rep(lam[1L], nrow(Z))
  f <- function(mu) rho * rowSums(q^2 / outer(-mu, lam, `+`)) - 1
  for (it in 1:80) {
    mid <- (lo + hi) / 2
    up <- f(mid) > 0
    up[is.na(up)] <- FALSE  # 0/0 where a row has no weight on an eigenvector: mu is lam_1
    hi[up] <- mid[up]; lo[!up] <- mid[!up]
  }
  mu <- (lo + hi) / 2
  x <- q / outer(-mu, lam, `+`)
  x[!is.finite(x)] <- 0
  vk <- x %*% t(Q)
  vk <- vk / sqrt(rowSums(vk * vk))
  s <- sign(drop(vk %*% v)); s[s == 0] <- 1
  out <- rowSums(Z * vk) * s
  # rows with no weight (or no effect on the eigenvector) keep the fit's direction
  same <- rho == 0 | !is.finite(out)
  out[same] <- drop(Z[same, , drop = FALSE] %*% v)
  out
}

# The likelihood ratio test against the model of no group effect: every
# row's mean its weighted mean, its own variance. The statistic is the
# fit's; its reference is chosen by `test` (see default_reference()).
no_effect_test <- function(object, test = "auto", B = 999L, data = NULL) {
  test <- check_test(test)
  # the statistic is free of each row's units: formed on the fit's own scale
  ws <- working_scale(object)
  object <- ws$fit
  w <- as.double(object$sizes); N <- object$total
  M <- object$means; V <- object$block_variances
  c0 <- drop(M %*% w) / N
  q0 <- drop(((M - c0)^2 + V) %*% w)
  s0 <- q0 / N
  ll0 <- rows_loglik(q0, s0, N) + ws$log_shift
  ll1 <- as.numeric(logLik(object)) + ws$log_shift
  nr <- length(object$slopes); ng <- length(object$scores)
  df <- nr + ng - 2L
  stat <- 2 * (ll1 - ll0)
  out <- list(logLik0 = ll0, logLik = ll1, statistic = stat, df = df)
  ref <- if (test == "auto") default_reference(nr, ng, N) else test
  if (ref == "exact" && ng != 2L && nr != 1L)
    stop_arg("test", "\"exact\" is for two groups; with ", ng, " use \"simulation\" or ",
             "\"permutation\"")
  if (ref %in% c("exact", "simulation", "wishart") && N != sum(w))
    ref <- "chisq"  # the null law below is that of sum(sizes) observations per row
  if (ref %in% c("exact", "simulation", "wishart") && nr == 1L) ref <- "exact1"
  nsim <- NA_integer_
  if (ng < 2L) ref <- "none"
  # The statistic the reference is applied to: the closed-form profile
  # maximum from the block summaries, by the routine that makes the null
  # draws (with two groups it is the exact maximum, whatever the fit
  # reached); for the limit, the higher of it and the fit's.
  prof <- NA_real_
  if (ref %in% c("exact", "simulation", "wishart")) {
    d <- between_deviations(M, V, w, N)
    prof <- profile_statistic(d$Z, N, nstart = null_starts(nr, ng))$statistic
    if (ref == "wishart") prof <- max(prof, stat)
  }
  p <- switch(ref,
    none = NA_real_,
    # one row: -N log(1 - R2) with R2 ~ Beta((G - 1)/2, (N - G)/2), the F test
    exact1 = stats::pbeta(-expm1(-stat / N), (ng - 1) / 2, (N - ng) / 2, lower.tail = FALSE),
    chisq = stats::pchisq(stat, df, lower.tail = FALSE),
    exact = two_group_tail(prof, nr, N),
    simulation = {
      nsim <- if (test == "auto") reference_size(nr, ng) else check_count(B, "B")
      key <- paste("exact", nr, ng, N, nsim, sep = ":")
      draws <- if (test == "auto")
        cached_draws(key, function() with_private_stream(exact_null_draws(nr, ng, N, nsim)))
      else exact_null_draws(nr, ng, N, nsim)
      draw_tail(prof, draws)
    },
    wishart = wishart_tail(prof / row_term_mean(N), nr, ng - 1L),
    permutation = {
      nsim <- check_count(B, "B")
      if (is.null(data))
        stop_arg("data", "is needed for test = \"permutation\": pass the matrix of ",
                 "observations the fit was made from")
      if (is.null(object$groups))
        stop_arg("test", "\"permutation\" needs the groups of the observations, which only ",
                 "a fit by block_fit() keeps")
      data <- check_fit_data(object, data)
      pd <- permutation_draws(data, object$groups, N, nsim)
      draw_tail(pd$observed, pd$draws)
    })
  # a row constant overall makes the null likelihood unbounded too: no test
  if (is.na(stat)) p <- NA_real_
  approximate <- ref == "chisq" || (ref == "wishart" && N / ng < wishart_min_size)
  c(out, list(p.value = p, method = if (ref == "exact1") "exact" else ref,
              reference = reference_label(ref, nsim), approximate = approximate, B = nsim,
              profile.statistic = prof))
}

check_test <- function(test) {
  if (!is.character(test) || length(test) != 1L || !(test %in% test_names))
    stop_arg("test", "must be one of ", paste(dQuote(test_names, FALSE), collapse = ", "))
  test
}

# `data` as a matrix of the shape of the observations a fit by block_fit()
# was made from: a row per row of the fit, a column per observation.
# (augment() takes it too.)
fit_data_matrix <- function(object, data) {
  data <- as_data_matrix(data, "data")
  nr <- length(object$slopes); nc <- length(object$groups)
  if (nrow(data) != nr || ncol(data) != nc)
    stop_arg("data", sprintf("must be the %d x %d matrix the fit was made from, not %d x %d",
                             nr, nc, nrow(data), ncol(data)))
  data
}

# The observations a fit was made from, checked against its block means.
check_fit_data <- function(object, data) {
  data <- fit_data_matrix(object, data)
  s <- block_summary(data, object$groups)
  scale <- max(abs(object$means), 1e-300)
  if (max(abs(s$means - object$means)) > 1e-8 * scale)
    stop_arg("data", "is not the matrix the fit was made from: its block means differ")
  data
}
