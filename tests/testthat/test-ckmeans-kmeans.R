# ckmeans() as stats::kmeans(): the same starting centres from a seed, the
# same clustering, sums and pass counts, the bits of the native routine under
# every distance, names, the sums over the assigned points, the warnings of
# kmeans(), its arguments and fitted(), and the one copy of the data.

km_parts <- c("cluster", "centers", "withinss", "size", "tot.withinss")
# totss comes from the fit's own sums, kmeans()'s to about 1e-15 relative
expect_totss <- function(a, b) {
  expect_equal(a$totss, b$totss, tolerance = 1e-14)
  expect_identical(a$betweenss, a$totss - a$tot.withinss)
}

test_that("euclidean ckmeans agrees with kmeans(algorithm = 'Lloyd') from the same centres", {
  cases <- list(
    list(x = iris4, c = iris4[c(1, 51, 101), ], it = 10L),
    list(x = iris4, c = iris4[c(5, 10, 15, 120), ], it = 10L),
    list(x = iris[, 1:4], c = iris[c(1, 2, 3), 1:4], it = 20L),
    list(x = blobs, c = blobs[c(1, 2, 3), ], it = 10L),
    list(x = blobs[, 1], c = blobs[c(1, 31), 1], it = 10L),
    list(x = offset, c = offset[c(1, 2, 3), ], it = 10L),
    # stopped at the limit with labels still changing
    list(x = iris4, c = iris4[c(1, 2, 3), ], it = 1L),
    list(x = iris4, c = iris4[c(1, 2, 3), ], it = 2L)
  )
  for (cs in cases) {
    b <- suppressWarnings(kmeans(cs$x, cs$c, iter.max = cs$it, algorithm = "Lloyd"))
    a <- suppressWarnings(ckmeans(cs$x, cs$c, iter.max = cs$it))
    expect_identical(unclass(a)[km_parts], unclass(b)[km_parts])
    expect_totss(a, b)
    if (is.null(b$ifault)) {
      # settled: both count the passes, the confirming one included
      expect_true(a$converged)
      expect_identical(a$iter, b$iter)
      expect_identical(a$ifault, 0L)
    } else {
      # at the limit kmeans() reports iter.max + 1, ckmeans() the passes run
      expect_false(a$converged)
      expect_identical(b$iter, cs$it + 1L)
      expect_identical(a$iter, cs$it)
      expect_identical(a$ifault, b$ifault)
    }
    expect_s3_class(a, c("ckmeans", "kmeans"), exact = TRUE)
  }
})

test_that("a seed gives the starting centres and result of kmeans()", {
  for (nstart in c(1L, 4L)) for (seed in 1:5) {
    set.seed(seed); b <- suppressWarnings(kmeans(iris4, 3, nstart = nstart, algorithm = "Lloyd"))
    set.seed(seed); a <- suppressWarnings(ckmeans(iris4, 3, nstart = nstart))
    expect_identical(unclass(a)[km_parts], unclass(b)[km_parts])
    expect_totss(a, b)
    # and the random stream is left where kmeans() leaves it
    after_a <- runif(1)
    set.seed(seed); suppressWarnings(kmeans(iris4, 3, nstart = nstart, algorithm = "Lloyd"))
    expect_identical(after_a, runif(1))
  }
  # the first sample repeats a value, so it is drawn again among distinct rows
  dup <- rbind(matrix(0, 5, 2), diag(2), c(3, 3))
  set.seed(3); b <- kmeans(dup, 3, algorithm = "Lloyd")
  set.seed(3); a <- ckmeans(dup, 3)
  expect_identical(unclass(a)[km_parts], unclass(b)[km_parts])
  expect_totss(a, b)
})

test_that("results are the bits of the native routine under every distance", {
  x <- rbind(blobs, c(0, 0), c(1e-3, -2))
  starts <- list(x[c(1, 31, 61), ], x[c(2, 3, 4), ], x[c(91, 92), ])
  for (d in names(Olvara:::distance_codes)) for (s in starts) for (it in c(1L, 3L, 10L)) {
    code <- Olvara:::distance_codes[[d]]
    z <- ckmeans_native(x, s, max_iter = it, metric = code)
    a <- suppressWarnings(ckmeans(x, s, iter.max = it, distance = d))
    label <- sprintf("%s, %d centres, iter.max %d", d, nrow(s), it)
    labels <- z$labels
    labels[labels < 0L] <- NA_integer_
    expect_identical(unname(a$cluster), labels, label = label)
    expect_identical(as.vector(a$centers), z$centres, label = label)
    expect_identical(a$size, z$sizes, label = label)
    expect_identical(a$withinss, z$within_ss, label = label)
    expect_identical(a$iter, min(z$max_iter, it), label = label)
    expect_identical(a$converged, z$max_iter <= it, label = label)
  }
})

test_that("names carry over from matrices and data frames", {
  a <- ckmeans(blobs, blobs[c(1, 31, 61), ])
  expect_identical(names(a$cluster), rownames(blobs))
  expect_identical(dimnames(a$centers), list(c("1", "2", "3"), c("u", "v")))
  df <- data.frame(u = blobs[, 1], v = blobs[, 2], row.names = rownames(blobs))
  expect_identical(ckmeans(df, blobs[c(1, 31, 61), ])$cluster, a$cluster)
  b <- ckmeans(unname(blobs), unname(blobs[c(1, 31, 61), ]))
  expect_null(names(b$cluster))
  expect_identical(dimnames(b$centers), list(c("1", "2", "3"), NULL))
  expect_identical(unname(a$cluster), b$cluster)
  # integer data are clustered as doubles
  xi <- matrix(c(0L, 1L, 10L, 11L), 4)
  expect_identical(ckmeans(xi, matrix(c(0, 10)))$centers,
                   matrix(c(0.5, 10.5), 2, dimnames = list(c("1", "2"), NULL)))
})

test_that("centres with column names are matched to the columns of x by name", {
  a <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 4:1])
  b <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4])
  expect_identical(a, b)
  # without names on either side, by position
  p <- suppressWarnings(ckmeans(unname(iris4), iris4[c(1, 51, 101), 4:1]))
  q <- suppressWarnings(ckmeans(iris4, unname(iris4[c(1, 51, 101), 4:1])))
  expect_identical(unname(p$centers), unname(q$centers))
  expect_false(identical(unname(p$centers), unname(a$centers)))
  renamed <- iris[c(1, 51, 101), 1:4]
  names(renamed)[2] <- "Sepal.Breadth"
  expect_error(ckmeans(iris[, 1:4], renamed), "'centers'.*'Sepal.Breadth'.*'Sepal.Width'")
  x3 <- matrix(1:12, 4, dimnames = list(NULL, c("a", "b", "b")))
  c3 <- matrix(1:6, 2, dimnames = list(NULL, c("a", "a", "b")))
  expect_error(ckmeans(x3, c3), "'centers'.*each name once")
})

test_that("points that no centre can take get NA, with one warning", {
  x <- rbind(blobs[1:6, ] + 10, zero1 = c(0, 0), zero2 = c(0, 0))
  for (d in c("pearson", "abspearson")) {
    run <- warnings_and_value(ckmeans(x, x[c(1, 4), ], distance = d))
    a <- run$value
    w <- run$messages
    expect_identical(grep("assigned", w, value = TRUE),
                     paste("2 points could not be assigned to any centre (every distance",
                           "was NaN or infinite); their cluster is NA (ckmeans(): rows",
                           "'zero1', 'zero2' of 'x'; remove them or choose another 'distance')"))
    expect_identical(unname(a$cluster[c("zero1", "zero2")]), c(NA_integer_, NA_integer_))
    expect_false(anyNA(a$cluster[1:6]))
    expect_identical(sum(a$size), 6L)
    expect_equal(a$totss, sum(scale(x[1:6, ], scale = FALSE)^2), tolerance = 1e-14)
  }
  expect_identical(grep("assigned", warnings_and_value(ckmeans(x[-8, ], x[c(1, 4), ],
                                                      distance = "pearson"))$messages, value = TRUE),
                   paste("1 point could not be assigned to any centre (every distance",
                         "was NaN or infinite); its cluster is NA (ckmeans(): rows 'zero1'",
                         "of 'x'; remove them or choose another 'distance')"))
})

# totss and betweenss are sums over the assigned points only, as
# stats::kmeans() takes them over all of its points.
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

test_that("totss from the fit's sums is kmeans()'s to about 1e-15, far from zero too", {
  set.seed(12)
  scaled <- matrix(rnorm(3000), 1000)
  cases <- list(
    iris = list(x = as.matrix(iris[, 1:4]), k = 3L),
    noise = list(x = scaled, k = 5L),
    # positive measurements: means a few spreads from zero
    positive = list(x = matrix(runif(3000) * 10 + 5, 1000), k = 4L),
    # means a million spreads from zero: the fit's sums would lose 10 digits
    far = list(x = scaled + 1e6, k = 4L),
    one_far_column = list(x = cbind(scaled[, 1:2], rnorm(1000) * 1e-3 + 1e8), k = 3L),
    # a start that ends with an empty cluster
    empty = list(x = matrix(c(0, 1, 10, 11)), centres = matrix(c(0, 10, 100)))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    cc <- if (is.null(cs$centres)) cs$x[seq_len(cs$k), , drop = FALSE] else cs$centres
    a <- suppressWarnings(ckmeans(cs$x, cc))
    want <- sum(scale(cs$x, scale = FALSE)^2)
    expect_lt(abs(a$totss - want) / want, 4e-15, label = nm)
  }
  # points that no centre takes are left out of the mean and the sum
  x <- rbind(cases$far$x[1:50, ], c(0, 0, 0), cases$positive$x[1:50, ], c(0, 0, 0))
  a <- suppressWarnings(ckmeans(x, x[c(1, 60), ], distance = "pearson"))
  kept <- !is.na(a$cluster)
  expect_identical(sum(!kept), 2L)
  want <- sum(scale(x[kept, ], scale = FALSE)^2)
  expect_lt(abs(a$totss - want) / want, 4e-15)
})

test_that("empty clusters and runs that do not settle warn", {
  pts <- matrix(c(0, 1, 10, 11))
  expect_warning(a <- ckmeans(pts, matrix(c(0, 10, 100))),
                 "empty cluster 3: try a better set of initial centers", fixed = TRUE)
  expect_identical(a$size, c(2L, 2L, 0L))
  expect_identical(unname(a$centers[3, ]), NaN)
  expect_identical(a$withinss, c(0.5, 0.5, 0))
  # a duplicated starting centre never gets a point: ties go to the first
  expect_warning(ckmeans(pts, matrix(c(0, 0, 10))), "empty cluster 2:")

  eight <- matrix(0:7)
  expect_warning(a <- ckmeans(eight, matrix(c(0, 1)), iter.max = 2),
                 "did not converge in 2 iterations", fixed = TRUE)
  expect_identical(list(a$iter, a$ifault, a$converged), list(2L, 2L, FALSE))
  expect_identical(unname(a$centers[, 1]), c(1, 5))
  # pass 3 still changes a label, pass 4 confirms
  expect_warning(ckmeans(eight, matrix(c(0, 1)), iter.max = 3), "did not converge in 3")
  expect_silent(a <- ckmeans(eight, matrix(c(0, 1)), iter.max = 30))
  expect_identical(list(a$iter, a$ifault, a$converged), list(4L, 0L, TRUE))
})

test_that("algorithm and trace are accepted as kmeans() takes them", {
  set.seed(3); base <- ckmeans(iris4, 3)
  quiet <- function(expr) {
    out <- NULL
    capture.output(out <- suppressMessages(expr))
    out
  }
  for (args in list(list(algorithm = "Lloyd"), list(algorithm = "Forgy"),
                    list(algorithm = "L"), list(trace = FALSE), list(trace = TRUE),
                    list(trace = 0), list(trace = 2L))) {
    set.seed(3)
    a <- quiet(do.call(ckmeans, c(list(iris4, 3), args)))
    expect_identical(a, base, label = deparse(args))
  }
  for (bad in list("Hartigan-Wong", "MacQueen", NA_character_, c("Lloyd", "MacQueen"), 1)) {
    expect_error(ckmeans(iris4, 3, algorithm = bad), "'algorithm'.*only batch Lloyd passes",
                 label = deparse(bad))
  }
  expect_error(ckmeans(iris4, 3, algorithm = "Hartigan-Wong"), "not \"Hartigan-Wong\"",
               fixed = TRUE)
  for (bad in list(NA, "yes", -1, c(TRUE, FALSE), NULL))
    expect_error(ckmeans(iris4, 3, trace = bad), "'trace'", label = deparse(bad))
})

test_that("fitted() works as for kmeans", {
  a <- ckmeans(blobs, blobs[c(1, 31, 61), ])
  b <- kmeans(blobs, blobs[c(1, 31, 61), ], algorithm = "Lloyd")
  expect_identical(fitted(a), fitted(b))
  expect_identical(fitted(a, "classes"), fitted(b, "classes"))
})

test_that("the data are copied only by .C", {
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  x <- blobs
  copies <- function(expr) {
    tracemem(x)
    on.exit(untracemem(x))
    length(grep("^tracemem", capture.output(force(expr))))
  }
  expect_identical(copies(ckmeans(x, x[1:3, ])), 1L)
  expect_identical(x, blobs)
  expect_identical(copies(ckmeans(x, 3, nstart = 4)), 4L)
  km <- ckmeans(x, x[1:3, ])
  expect_identical(copies(predict(km, x)), 1L)
})
