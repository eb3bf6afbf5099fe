# block_summary(): the block means, within-block variances, sizes and
# total of raw observations, against a two-pass computation.

test_that("block_summary() gives means, variances, sizes and total with names", {
  s <- block_summary(obs, grp)
  expect_s3_class(s, "block_summary")
  expect_identical(s$means, rbind(r1 = c(a = 1.5, b = 5, c = 2), r2 = c(a = 5, b = 2, c = 0.75)))
  # mean squared deviations, divisor the group size
  expect_identical(s$variances[, "a"], c(r1 = 0.25, r2 = 1))
  expect_identical(s$variances[, "b"], c(r1 = 0, r2 = 0))
  expect_identical(s$variances["r1", "c"], ((0.5 - 2)^2 + (1.5 - 2)^2 + (4 - 2)^2) / 3)
  expect_identical(s$sizes, c(a = 2L, b = 1L, c = 3L))
  expect_identical(s$total, 6L)
  # groups given as characters: levels in sorted order; a data frame works too
  expect_identical(block_summary(as.data.frame(obs), as.character(grp)), s)
  # the order of the levels is the order of the groups
  rev_s <- block_summary(obs, factor(grp, levels = c("c", "b", "a")))
  expect_identical(rev_s$means, s$means[, 3:1])
})

test_that("block_summary() agrees with the two-pass summary", {
  two_pass <- function(x, g) {
    lev <- levels(g)
    m <- v <- matrix(0, nrow(x), length(lev))
    for (l in seq_along(lev)) {
      b <- x[, g == lev[l], drop = FALSE]
      m[, l] <- rowMeans(b)
      v[, l] <- rowMeans((b - m[, l])^2)
    }
    list(means = m, variances = v)
  }
  set.seed(5)
  cases <- list(
    iris = list(t(iris[, 1:4]), iris$Species),
    far_from_zero = list(matrix(rnorm(40 * 60, mean = 1e6), 40), factor(sample(1:4, 60, TRUE))),
    large_groups = list(matrix(rnorm(5 * 6000), 5), factor(rep(1:3, c(3000, 2000, 1000)))),
    singletons = list(matrix(rnorm(6 * 7), 6), factor(c(1, 2, 2, 3, 3, 3, 4))),
    unsorted = list(matrix(rexp(3 * 9), 3), factor(c("b", "a", "c", "a", "b", "c", "c", "a", "b"))))
  for (nm in names(cases)) {
    x <- cases[[nm]][[1]]; g <- cases[[nm]][[2]]
    s <- block_summary(x, g)
    r <- two_pass(as.matrix(x), g)
    scale <- matrix(apply(abs(as.matrix(x)), 1, max), nrow(x), nlevels(g))
    expect_lte(max(abs(unname(s$means) - r$means) / scale), 1e-14, label = nm)
    pos <- r$variances > 0
    expect_lte(max(abs(unname(s$variances)[pos] - r$variances[pos]) / r$variances[pos]), 1e-14,
               label = nm)
    expect_identical(unname(s$variances)[!pos], r$variances[!pos], label = nm)
  }
})
