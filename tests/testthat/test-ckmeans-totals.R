# ckmeans(): totss and betweenss are sums over the assigned points only,
# as stats::kmeans() takes them over all of its points.

test_that("totss and betweenss leave out the points no centre could take", {
  set.seed(31)
  blobs <- rbind(matrix(rnorm(12, 10), 6), matrix(rnorm(12, -10), 6))
  cases <- list(
    list(distance = "euclidean", x = blobs, out = integer()),
    list(distance = "pearson", x = rbind(blobs, 0, 0), out = 13:14),
    list(distance = "abspearson", x = rbind(blobs[1:5, ], 0, blobs[6:12, ]), out = 6L),
    list(distance = "manhattan", x = blobs, out = integer())
  )
  for (cs in cases) {
    a <- suppressWarnings(ckmeans(cs$x, cs$x[c(1, 12), ], distance = cs$distance))
    label <- cs$distance
    kept <- cs$x[setdiff(seq_len(nrow(cs$x)), cs$out), , drop = FALSE]
    expect_identical(which(is.na(a$cluster)), cs$out, label = label)
    totss <- sum(scale(kept, scale = FALSE)^2)
    expect_identical(a$totss, totss, label = label)
    expect_identical(a$tot.withinss, sum(a$withinss), label = label)
    expect_identical(a$betweenss, totss - sum(a$withinss), label = label)
  }
})
