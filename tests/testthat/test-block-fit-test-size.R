# The calibration of the test of no group effect: its size under no group
# effect, its private random stream (the caller's numbers are neither used
# nor moved), and the permutation test's draws and p-value.

test_that("the default test neither uses nor moves the caller's random numbers", {
  cs <- evidence_case()
  fit <- block_fit(cs$x, cs$g)
  rm(list = ls(Olvara:::reference_cache), envir = Olvara:::reference_cache)
  set.seed(11); before <- runif(1)
  set.seed(11); t1 <- summary(fit)$lrt; after <- runif(1)
  expect_identical(before, after)
  rm(list = ls(Olvara:::reference_cache), envir = Olvara:::reference_cache)
  set.seed(99); t2 <- summary(fit)$lrt
  expect_identical(t1, t2)
  expect_identical(t1$method, "simulation")
  expect_match(t1$reference, "exact null law")
  if (requireNamespace("generics", quietly = TRUE))
    expect_identical(generics::glance(fit)$p.value, t1$p.value)
  expect_identical(anova(fit)[2, 5], t1$p.value)
  # without a .Random.seed the default leaves none behind
  local({
    old <- get0(".Random.seed", globalenv())
    on.exit(assign(".Random.seed", old, globalenv()))
    rm(".Random.seed", envir = globalenv())
    rm(list = ls(Olvara:::reference_cache), envir = Olvara:::reference_cache)
    summary(fit)
    expect_false(exists(".Random.seed", globalenv(), inherits = FALSE))
  })
})

test_that("the permutation test follows set.seed() and permutes the fit's statistic", {
  cs <- evidence_case()
  fit <- block_fit(cs$x, cs$g)
  set.seed(3); p1 <- summary(fit, test = "permutation", B = 199, data = cs$x)$lrt
  set.seed(3); p2 <- summary(fit, test = "permutation", B = 199, data = cs$x)$lrt
  expect_identical(p1, p2)
  expect_identical(p1$method, "permutation")
  expect_identical(p1$B, 199L)
  expect_equal(p1$statistic, summary(fit)$lrt$statistic, tolerance = 1e-8)
  # its p-value by hand: the statistic of every permutation, from refits
  set.seed(3)
  perms <- replicate(19, sample.int(23))
  perm <- apply(perms, 2, function(o) summary(block_fit(cs$x, cs$g[o], nstart = 5))$lrt$statistic)
  set.seed(3)
  mine <- Olvara:::permutation_draws(cs$x, cs$g, 23, 19)$draws
  expect_equal(mine, perm, tolerance = 1e-6)
  expect_error(summary(fit, test = "permutation"), "'data'")
  expect_error(summary(fit, test = "permutation", data = cs$x[, 23:1]), "'data'")
  expect_error(summary(fit, test = "nope"), "'test'")
  expect_error(summary(fit, test = "exact"), "'test'")
  s <- block_summary(cs$x, cs$g)
  expect_error(summary(do.call(block_fit_summary, s), test = "permutation", data = cs$x),
               "only a fit by block_fit")
})

test_that("the permutation p-value counts the observed statistic and ties among the draws", {
  # two groups of three: swapping the groups gives the same statistic, so
  # ties with the observed one come up in about 1 draw in 10
  set.seed(3)
  x <- matrix(rnorm(5 * 6), 5)
  x[1, ] <- x[1, ] + c(1, 1, 1, 0, 0, 0)
  g <- factor(rep(c("a", "b"), each = 3))
  f <- block_fit(x, g)
  # independent: the statistic of a labelling is -N sum log(1 - R2) over rows
  stat <- function(lab) {
    m <- rowMeans(x)
    ssb <- rowSums(sapply(split(seq_len(6), lab), function(j)
      length(j) * (rowMeans(x[, j, drop = FALSE]) - m)^2))
    -6 * sum(log1p(-ssb / rowSums((x - m)^2)))
  }
  B <- 99L
  set.seed(11)
  perm <- replicate(B, stat(g[sample.int(6)]))
  obs <- stat(g)
  want <- (1 + sum(perm >= obs * (1 - 1e-9))) / (B + 1)
  expect_gt(sum(abs(perm - obs) <= 1e-9 * obs), 0)  # the data do have ties
  set.seed(11)
  got <- summary(f, test = "permutation", B = B, data = x)$lrt$p.value
  expect_equal(got, want, tolerance = 1e-12)
  set.seed(11)
  expect_equal(anova(f, test = "permutation", B = B, data = x)[2, "Pr(>Chisq)"], want,
               tolerance = 1e-12)
})

test_that("the default test holds its size under no group effect (quick check)", {
  # the full grid is in bench/block_fit-calibration.R
  cases <- list(c(G = 2, R = 4, n = 3), c(G = 4, R = 10, n = 3), c(G = 8, R = 3, n = 2))
  for (cs in cases) {
    g <- factor(rep(seq_len(cs[["G"]]), cs[["n"]]))
    set.seed(21)
    p <- replicate(300, {
      x <- matrix(rnorm(cs[["R"]] * length(g)), cs[["R"]]) * exp(rnorm(cs[["R"]]))
      anova(suppressWarnings(block_fit(x, g)))[2, 5]
    })
    lab <- paste(names(cs), cs, collapse = " ")
    expect_gt(mean(p <= 0.05), 0.02, label = lab)
    expect_lt(mean(p <= 0.05), 0.09, label = lab)
    expect_lt(mean(p <= 0.25), 0.32, label = lab)
  }
})
