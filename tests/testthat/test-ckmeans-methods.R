# The methods of a ckmeans result: print() (snapshots) and glance(), also
# through broom.

test_that("print shows the kmeans output, the distance and the convergence", {
  local_reproducible_output()
  km <- ckmeans(blobs[1:12, ], blobs[c(1, 2), ], distance = "manhattan")
  expect_snapshot(print(km))
  nc <- suppressWarnings(ckmeans(matrix(0:7, dimnames = list(NULL, "z")), matrix(c(0, 1)), iter.max = 2))
  expect_snapshot(print(nc))
  na <- suppressWarnings(ckmeans(rbind(c(1, 2), c(2, 1), c(0, 0)), rbind(c(1, 2), c(2, 1)),
                                 distance = "pearson"))
  expect_snapshot(print(na))
})

test_that("glance() adds the objective to the kmeans columns", {
  skip_if_not_installed("generics")
  km <- ckmeans(iris4, iris4[c(1, 51, 101), ], distance = "pearson")
  g <- generics::glance(km)
  expect_identical(names(g), c("totss", "tot.withinss", "betweenss", "iter",
                               "tot.withindist", "distance"))
  expect_identical(as.list(g), list(totss = km$totss, tot.withinss = km$tot.withinss,
                                    betweenss = km$betweenss, iter = km$iter,
                                    tot.withindist = km$tot.withindist,
                                    distance = "pearson"))
  skip_if_not_installed("broom")
  # broom's own kmeans columns come first, and broom::glance finds the method
  expect_identical(names(broom::glance(structure(unclass(km), class = "kmeans"))),
                   names(g)[1:4])
  expect_identical(broom::glance(km), g)
})

test_that("glance(), tidy() and augment() give every column as formed here", {
  skip_if_not_installed("generics")
  # clusters of unequal size (50, 25, 45) from a run stopped at its limit
  x <- iris4[c(1:70, 101:150), ]
  cen <- x[c(1, 51, 71), ]
  km <- suppressWarnings(ckmeans(x, cen, iter.max = 2, distance = "pearson"))
  lab <- unname(km$cluster)
  expect_identical(tabulate(lab, 3L), c(50L, 25L, 45L))
  # the centres: each cluster's points added in row order from +0.0, divided
  # by their number; the sums of squares about them, point by point
  means <- t(vapply(1:3, function(j) {
    s <- 0
    for (i in which(lab == j)) s <- s + x[i, ]
    s / sum(lab == j)
  }, double(4)))
  wss <- vapply(1:3, function(j) {
    s <- 0
    for (i in which(lab == j)) for (l in 1:4) {
      d <- x[i, l] - means[j, l]
      s <- s + d * d
    }
    s
  }, 0)
  tot <- sum(scale(x, scale = FALSE)^2)
  g <- generics::glance(km)
  if (requireNamespace("tibble", quietly = TRUE)) expect_s3_class(g, "tbl_df")
  expect_identical(names(g), c("totss", "tot.withinss", "betweenss", "iter",
                               "tot.withindist", "distance"))
  expect_equal(g$totss, tot, tolerance = 1e-14)
  expect_identical(g$tot.withinss, sum(wss))
  expect_identical(g$betweenss, g$totss - sum(wss))
  # the passes run, not the limit + 1 of kmeans()
  expect_identical(g$iter, 2L)
  expect_identical(g$tot.withindist,
                   ref_withindist(x, lab, unname(means), "pearson")$tot.withindist)
  expect_identical(g$distance, "pearson")
  skip_if_not_installed("broom")
  td <- broom::tidy(km)
  expect_identical(as.matrix(td[, colnames(x)]), `dimnames<-`(means, list(NULL, colnames(x))))
  expect_identical(td$size, c(50L, 25L, 45L))
  expect_identical(td$withinss, wss)
  expect_identical(td$cluster, factor(1:3))
  au <- broom::augment(km, data = x)
  expect_identical(au$.cluster, factor(lab, levels = 1:3))
  expect_identical(unname(as.matrix(au[, colnames(x)])), unname(x))
})
