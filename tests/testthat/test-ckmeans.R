# ckmeans(): agreement with stats::kmeans and with the native routine, names,
# warnings, seeding, parallel starts and the copies it makes.

km_parts <- c("cluster", "centers", "withinss", "size", "totss", "tot.withinss",
              "betweenss")

set.seed(20261222)
blobs <- rbind(matrix(rnorm(60, 0), 30), matrix(rnorm(60, 4), 30),
               matrix(rnorm(60, c(0, 8)), 30, byrow = TRUE))
dimnames(blobs) <- list(sprintf("p%02d", seq_len(nrow(blobs))), c("u", "v"))
iris4 <- as.matrix(iris[, 1:4])
# Columns far from zero and of unlike sizes, where centring rounds.
offset <- cbind(rnorm(200) * 1e-3 + 1e8, rnorm(200) * 1e5 - 3e7, rnorm(200))

# Every warning message that expr gives, in order.
warnings_of <- function(expr) {
  w <- character()
  withCallingHandlers(expr, warning = function(cnd) {
    w <<- c(w, conditionMessage(cnd))
    invokeRestart("muffleWarning")
  })
  w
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

test_that("points that no centre can take get NA, with one warning", {
  x <- rbind(blobs[1:6, ] + 10, zero1 = c(0, 0), zero2 = c(0, 0))
  for (d in c("pearson", "abspearson")) {
    w <- warnings_of(a <- ckmeans(x, x[c(1, 4), ], distance = d))
    expect_identical(grep("assigned", w, value = TRUE),
                     paste("2 points could not be assigned to any centre (every distance",
                           "was NaN or infinite); their cluster is NA"))
    expect_identical(unname(a$cluster[c("zero1", "zero2")]), c(NA_integer_, NA_integer_))
    expect_false(anyNA(a$cluster[1:6]))
    expect_identical(sum(a$size), 6L)
    expect_identical(a$totss, sum(scale(x[1:6, ], scale = FALSE)^2))
  }
  expect_identical(grep("assigned", warnings_of(ckmeans(x[-8, ], x[c(1, 4), ],
                                                      distance = "pearson")), value = TRUE),
                   paste("1 point could not be assigned to any centre (every distance",
                         "was NaN or infinite); its cluster is NA"))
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

test_that("fitted() works as for kmeans", {
  a <- ckmeans(blobs, blobs[c(1, 31, 61), ])
  b <- kmeans(blobs, blobs[c(1, 31, 61), ], algorithm = "Lloyd")
  expect_identical(fitted(a), fitted(b))
  expect_identical(fitted(a, "classes"), fitted(b, "classes"))
})

test_that("predict() gives the library's nearest centre, ties to the lowest number", {
  x <- rbind(blobs, c(0, 0))
  for (d in names(Olvara:::distance_codes)) {
    a <- suppressWarnings(ckmeans(x, x[c(1, 31, 61), ], distance = d, iter.max = 50))
    expect_true(a$converged)
    expect_identical(suppressWarnings(predict(a, x)), a$cluster, label = d)
    new <- rbind(q1 = c(0.25, 7), q2 = c(-3, 1e3), q3 = c(5, 5))
    want <- ref_ckmeans(as.double(new), 3L, 2L, as.double(a$centers), 3L, integer(3),
                        1L, integer(3), double(3), Olvara:::distance_codes[[d]])$labels
    expect_identical(predict(a, new), c(q1 = want[1], q2 = want[2], q3 = want[3]),
                     label = d)
  }
  # (1, 0) is at distance 1 from both (0, 1) and (0, -1) under abspearson
  two <- rbind(c(0, 1), c(0, -1))
  a <- ckmeans(two, two, distance = "abspearson")
  expect_identical(a$centers, `rownames<-`(two, 1:2))
  expect_identical(predict(a, rbind(c(1, 0), c(0, -3))), c(1L, 2L))
  a <- ckmeans(matrix(c(4, 6)), matrix(c(4, 6)))
  expect_identical(predict(a, matrix(5)), 1L)
  # columns are matched by name
  km <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4])
  expect_identical(predict(km, iris[, 5:1]), km$cluster)
  expect_identical(predict(km), km$cluster)
  expect_identical(predict(km, iris4[0, ]), integer(0))
  # an all-zero row under pearson, and an empty cluster's NaN centre never wins
  p <- ckmeans(blobs + 10, (blobs + 10)[c(1, 31), ], distance = "pearson")
  expect_warning(out <- predict(p, rbind(c(0, 0), c(1, 1))), "^1 point could not")
  expect_identical(is.na(out), c(TRUE, FALSE))
  e <- suppressWarnings(ckmeans(matrix(c(0, 1, 10, 11)), matrix(c(0, 10, 100))))
  expect_identical(predict(e, matrix(c(99, 101))), c(2L, 2L))
})

test_that("predict() after a run that stopped at the limit measures the returned centres", {
  a <- suppressWarnings(ckmeans(matrix(0:7), matrix(c(0, 1)), iter.max = 2))
  # the labels of pass 2 were found against centres 0 and 4 ...
  expect_identical(unname(a$cluster), c(1L, 1L, 1L, 2L, 2L, 2L, 2L, 2L))
  # ... but against the returned centres 1 and 5, point 3 is nearer 1
  expect_identical(predict(a, matrix(0:7)), c(1L, 1L, 1L, 1L, 2L, 2L, 2L, 2L))
})

test_that("kmeans++ refuses fewer distinct rows than clusters under every distance", {
  # Copies of a row can lie at a positive distance from one another under
  # the correlation distances (sqrt(2) * sqrt(2) is not 2), so the seeding
  # may take a row twice without running out of weight.
  x <- rbind(c(1, 1), c(1, 1), c(1, 1), c(1, -1), c(1, -1))
  for (d in names(Olvara:::distance_codes)) {
    set.seed(3)
    expect_error(ckmeans(x, 3, init = "kmeans++", distance = d),
                 "more than the number of distinct rows of 'x' \\(2\\)", label = d)
    set.seed(3)
    expect_error(ckmeans(x, 3, init = "kmeans++", distance = d, nstart = 3),
                 "more than the number of distinct rows of 'x' \\(2\\)", label = d)
  }
})

test_that("kmeans++ seeding follows the seed and starts from distinct rows", {
  for (d in names(Olvara:::distance_codes)) {
    set.seed(7); a <- suppressWarnings(ckmeans(blobs + 10, 3, init = "kmeans++", distance = d))
    set.seed(7); b <- suppressWarnings(ckmeans(blobs + 10, 3, init = "kmeans++", distance = d))
    expect_identical(a, b)
    set.seed(7)
    idx <- Olvara:::seed_plus_plus(blobs + 10, 3, Olvara:::distance_codes[[d]])
    expect_identical(anyDuplicated(idx), 0L)
  }
  # with k equal to the number of distinct rows every row is taken once
  x <- rbind(diag(3), diag(3))
  set.seed(1)
  idx <- Olvara:::seed_plus_plus(x, 3L, 2L)
  expect_identical(anyDuplicated(x[idx, ]), 0L)
  # with every remaining weight 0 (whole-number distances all 0) it still works
  near <- matrix(c(0, 0.1, 0.2, 0.3), 4)
  set.seed(1)
  expect_identical(anyDuplicated(Olvara:::seed_plus_plus(near, 4L, 3L)), 0L)
  # seeding under squared Euclidean distance picks far points
  # (rows at distance 0 from the first pick have weight 0)
  far <- matrix(c(0, 0, 0, 0, 1000))
  hits <- vapply(1:20, function(s) {
    set.seed(s); 5L %in% Olvara:::seed_plus_plus(far, 2L, 2L)
  }, logical(1))
  expect_true(all(hits))
})

test_that("the best of nstart runs is kept", {
  set.seed(11)
  starts <- Olvara:::draw_starts(iris4, 4L, 6L, "random", 2L)
  each <- lapply(starts, function(s) suppressWarnings(ckmeans(iris4, s)))
  ss <- vapply(each, `[[`, 0, "tot.withinss")
  set.seed(11)
  a <- suppressWarnings(ckmeans(iris4, 4, nstart = 6))
  expect_identical(a, each[[which.min(ss)]])
})

test_that("parallel starts give the sequential result", {
  skip_on_cran()
  x <- rbind(blobs, blobs + 3)
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl))
  for (init in c("random", "kmeans++")) {
    set.seed(5); seq_run <- suppressWarnings(ckmeans(x, 4, nstart = 8, init = init))
    set.seed(5); par_run <- suppressWarnings(ckmeans(x, 4, nstart = 8, init = init, cl = cl))
    expect_identical(par_run, seq_run)
    if (.Platform$OS.type == "unix") {
      set.seed(5); fork_run <- suppressWarnings(ckmeans(x, 4, nstart = 8, init = init, cl = 2))
      expect_identical(fork_run, seq_run)
    }
  }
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

test_that("plot draws without error", {
  pdf(NULL)
  on.exit(dev.off())
  km <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4])
  expect_identical(plot(km, iris[, 1:4]), km)
  one <- ckmeans(blobs[, 1], blobs[c(1, 31), 1])
  expect_identical(plot(one, blobs[, 1]), one)
  e <- suppressWarnings(ckmeans(matrix(c(0, 1, 10, 11)), matrix(c(0, 10, 100))))
  expect_identical(plot(e, matrix(c(0, 1, 10, 11))), e)
  expect_error(plot(km), "'data'")
  expect_error(plot(km, iris[1:10, 1:4]), "'data'")
})
