# ckmeans(): agreement with stats::kmeans and with the native routine, names,
# warnings, seeding, parallel starts and the copies it makes.

km_parts <- c("cluster", "centers", "withinss", "size", "tot.withinss")
# totss comes from the fit's own sums, kmeans()'s to about 1e-15 relative
expect_totss <- function(a, b) {
  expect_equal(a$totss, b$totss, tolerance = 1e-14)
  expect_identical(a$betweenss, a$totss - a$tot.withinss)
}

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

test_that("points that no centre can take get NA, with one warning", {
  x <- rbind(blobs[1:6, ] + 10, zero1 = c(0, 0), zero2 = c(0, 0))
  for (d in c("pearson", "abspearson")) {
    w <- warnings_of(a <- ckmeans(x, x[c(1, 4), ], distance = d))
    expect_identical(grep("assigned", w, value = TRUE),
                     paste("2 points could not be assigned to any centre (every distance",
                           "was NaN or infinite); their cluster is NA (ckmeans(): rows",
                           "'zero1', 'zero2' of 'x'; remove them or choose another 'distance')"))
    expect_identical(unname(a$cluster[c("zero1", "zero2")]), c(NA_integer_, NA_integer_))
    expect_false(anyNA(a$cluster[1:6]))
    expect_identical(sum(a$size), 6L)
    expect_equal(a$totss, sum(scale(x[1:6, ], scale = FALSE)^2), tolerance = 1e-14)
  }
  expect_identical(grep("assigned", warnings_of(ckmeans(x[-8, ], x[c(1, 4), ],
                                                      distance = "pearson")), value = TRUE),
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
  starts <- lapply(Olvara:::plan_starts(iris4, 4L, 6L, "random"), `[[`, "centres")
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

# The native routine's name for each distance of ckmeans(), and the data it
# measures ("correlation" is "pearson" on rows centred on their means).
routine_of <- c(euclidean = "euclidean", pearson = "pearson", correlation = "pearson",
                manhattan = "manhattan", abspearson = "absolutepearson")
measured <- function(x, d) if (d == "correlation") x - rowMeans(x) else x

# Per cluster, the sum of the distances from the native distance routine,
# added in row order from 0, and their total.
ref_withindist <- function(x, cluster, centers, d) {
  x <- measured(as.matrix(x), d)
  wd <- double(nrow(centers))
  for (i in seq_len(nrow(x))) {
    c <- cluster[i]
    if (is.na(c)) next
    wd[c] <- wd[c] + distance(routine_of[[d]], x[i, ], centers[c, ])
  }
  list(withindist = wd, tot.withindist = sum(wd))
}

test_that("withindist is the sum of the native distances, to the bit", {
  x <- rbind(blobs + 10, c(0, 0), c(1e-3, -2))
  # large enough to be summed column by column: with row names and an
  # all-zero row (in no cluster under the correlation distances), and
  # without either
  set.seed(8)
  big <- matrix(rnorm(4 * 17000) * 3, ncol = 4)
  named <- rbind(big, 0)
  rownames(named) <- paste0("g", seq_len(nrow(named)))
  cases <- list(
    list(x = x, c = x[c(1, 31, 61), ]),
    list(x = x, c = x[c(2, 3), ]),
    list(x = iris4, c = iris4[c(1, 51, 101), ]),
    list(x = offset, c = offset[c(1, 2, 3), ]),
    list(x = named, c = named[c(1, 2, 3), ]),
    list(x = big, c = big[c(1, 2, 3, 4), ])
  )
  for (d in setdiff(names(routine_of), "euclidean")) for (cs in cases) {
    a <- suppressWarnings(ckmeans(cs$x, cs$c, distance = d))
    want <- ref_withindist(cs$x, unname(a$cluster), a$centers, d)
    label <- sprintf("%s, %d centres", d, nrow(cs$c))
    expect_identical(a$withindist, want$withindist, label = label)
    expect_identical(a$tot.withindist, want$tot.withindist, label = label)
  }
  # under "euclidean", the library's own sums of squared distances
  for (cs in cases) {
    a <- suppressWarnings(ckmeans(cs$x, cs$c))
    expect_identical(a$withindist, a$withinss)
    expect_identical(a$tot.withindist, a$tot.withinss)
  }
  # an empty cluster adds 0
  e <- suppressWarnings(ckmeans(matrix(c(0, 1, 10, 11)), matrix(c(0, 10, 100))))
  expect_identical(e$withindist, c(0.5, 0.5, 0))
})

test_that("the kept start has the fewest unassigned points, then the smallest objective", {
  # every point is unassigned in some starts (sum of squares 0): the kept
  # start used to be one of those, and every cluster NA
  x <- rbind(c(1, -2), c(-1, 0), c(2, 2), c(-2, 0))
  set.seed(1)
  a <- ckmeans(x, 2, nstart = 10, distance = "pearson")
  expect_false(anyNA(a$cluster))
  # Runs from given starts on iris: under "manhattan" the first pair ranks
  # one way by the objective (13 against 12) and the other way by the sums
  # of squares; the last pair ends in the same clustering.
  cases <- list(
    list(code = 3L, s1 = c(101, 102, 103), s2 = c(1, 51, 101), kept = 2L),
    list(code = 2L, s1 = c(1, 2, 3), s2 = c(1, 51, 101), kept = 2L),
    list(code = 1L, s1 = c(1, 2, 3), s2 = c(1, 51, 101), kept = 2L),
    list(code = 1L, s1 = c(1, 51, 101), s2 = c(101, 102, 103), kept = 1L)
  )
  for (cs in cases) {
    r1 <- ckmeans_native(iris4, iris4[cs$s1, ], 10L, cs$code)
    r2 <- ckmeans_native(iris4, iris4[cs$s2, ], 10L, cs$code)
    label <- sprintf("code %d, kept %d", cs$code, cs$kept)
    expect_identical(Olvara:::pick_start(list(r1, r2), iris4, cs$code)$index, cs$kept,
                     label = label)
    expect_identical(Olvara:::pick_start(list(r1, r2, r1, r2), iris4, cs$code)$index,
                     cs$kept, label = label)
    # the objective a run brings along (formed in a worker) is the one used
    carried <- lapply(list(r1, r2), function(r) {
      r$withindist <- Olvara:::run_withindist(r, iris4, cs$code)
      r
    })
    expect_identical(Olvara:::pick_start(carried, iris4, cs$code)$index, cs$kept,
                     label = label)
    if (cs$code != 2L) {
      carried[[cs$kept]]$withindist <- carried[[cs$kept]]$withindist + 1
      expect_identical(Olvara:::pick_start(carried, iris4, cs$code)$index,
                       3L - cs$kept, label = label)
    }
    # a start with an unassigned point loses, whatever its objective
    kept <- list(r1, r2)[[cs$kept]]
    kept$labels[1] <- -1L
    expect_identical(Olvara:::pick_start(list(kept, list(r1, r2)[[3L - cs$kept]]),
                                         iris4, cs$code)$index, 2L, label = label)
  }
})

test_that("nstart keeps the start of the smallest objective under every distance", {
  x <- iris4
  for (d in c("pearson", "correlation", "manhattan")) {
    xs <- measured(x, d)
    code <- Olvara:::metric_code(d)
    set.seed(4)
    runs <- Olvara:::kmeans_runs(xs, NULL, 4L, 8L, "random", 10L, code, NULL, FALSE)
    objs <- vapply(runs, function(r) {
      lab <- r$labels
      lab[lab < 0L] <- NA
      ref_withindist(x, lab, matrix(r$centres, 4), d)$tot.withindist
    }, 0)
    # the starts end apart, so the choice matters
    expect_gt(length(unique(objs)), 1L)
    set.seed(4)
    a <- suppressWarnings(ckmeans(x, 4, nstart = 8, distance = d))
    expect_identical(a$tot.withindist, min(objs), label = d)
    expect_identical(unname(a$cluster), runs[[which.min(objs)]]$labels, label = d)
  }
})

test_that("\"correlation\" is \"pearson\" on the rows centred on their means", {
  # (data.centers holds the means of the rows in their own units, so it
  # differs by design)
  strip <- function(a) a[setdiff(names(a), c("distance", "data.centers"))]
  x <- rbind(iris4, flat = c(2, 2, 2, 2))
  cen <- x[c(1, 51, 101), ]
  a <- suppressWarnings(ckmeans(x, cen, distance = "correlation"))
  b <- suppressWarnings(ckmeans(x - rowMeans(x), cen - rowMeans(cen), distance = "pearson"))
  expect_identical(strip(a), strip(b))
  expect_identical(a$distance, "correlation")
  # drawn starts, random and kmeans++
  for (init in c("random", "kmeans++")) {
    set.seed(9); a <- ckmeans(iris4, 3, nstart = 4, init = init, distance = "correlation")
    set.seed(9); b <- ckmeans(iris4 - rowMeans(iris4), 3, nstart = 4, init = init,
                              distance = "pearson")
    expect_identical(strip(a), strip(b), label = init)
  }
  # a constant row has no correlation with anything
  expect_warning(ckmeans(x, cen, distance = "correlation"), "constant row")
  expect_identical(unname(is.na(a$cluster)), logical(150))
  # predict() centres the new rows too
  new <- rbind(iris4[c(3, 77, 140), ], c(1, 5, 2, 9))
  expect_identical(predict(a, new), predict(b, new - rowMeans(new)))
  expect_identical(predict(a, new, type = "distances"),
                   predict(b, new - rowMeans(new), type = "distances"))
  expect_error(ckmeans(matrix(1:10), 2, distance = "correlation"), "'x'.*two columns")
})

test_that("collapses under the whole-number distances are explained", {
  set.seed(2)
  small <- matrix(runif(300) * 0.5, 100)
  spread <- matrix(c(0, 1, 10, 11) * 10)
  # a 10 x 10 grid of points within 0.3 of each other, and a few points
  # away from it
  grid <- as.matrix(expand.grid(seq(0, 0.3, length.out = 10), seq(0, 0.3, length.out = 10)))
  lone <- rbind(grid, c(5, 5), c(9, 9))
  pulled <- rbind(grid, c(1.2, -0.6), c(-0.6, 1.2), c(9, 9))
  trunc_warning <- function(w) grep("lowest-numbered", w, value = TRUE)
  cases <- list(
    # every coordinate difference is below 1: every distance is 0
    list(x = small, d = "manhattan", want = "\"manhattan\".*rescale 'x'"),
    list(x = small * 100, d = "manhattan", want = NULL),
    # uncentred correlations of positive data are all above 0: distance 0
    list(x = iris4, d = "abspearson", want = "\"abspearson\".*\"correlation\""),
    list(x = iris4, d = "pearson", want = NULL),
    # empty clusters that the truncation did not cause
    list(x = spread, d = "manhattan", c = matrix(c(0, 100, 1000)), want = NULL),
    list(x = spread, d = "euclidean", c = matrix(c(0, 100, 1000)), want = NULL),
    # one cluster takes the grid at distance 0 from the first two centres,
    # the second keeps only the two points it is nearer to
    list(x = pulled, d = "manhattan", c = rbind(c(0.15, 0.15), c(0.3, 0.3), c(9, 9)),
         want = "^cluster 1 holds all but 3 of the 103 points: \"manhattan\""),
    # two centres on the grid: the second empties
    list(x = lone, d = "manhattan", c = lone[c(1, 2, 102), ],
         want = "^empty cluster 2: \"manhattan\".*rescale 'x'"),
    # a large cluster that the data make: no point ties between centres
    list(x = lone, d = "manhattan", c = lone[c(1, 101, 102), ], want = NULL)
  )
  for (cs in cases) {
    cen <- if (is.null(cs$c)) cs$x[c(1, 51, 90), ] else cs$c
    w <- trunc_warning(warnings_of(ckmeans(cs$x, cen, distance = cs$d)))
    label <- paste(cs$d, if (is.null(cs$want)) "no warning" else cs$want)
    if (is.null(cs$want)) expect_identical(w, character(), label = label)
    else {
      expect_length(w, 1L)
      expect_match(w, cs$want, label = label)
    }
  }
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

test_that("predict() takes one point as a vector and gives the native distances", {
  x <- rbind(blobs + 10, c(0, 0))
  new <- rbind(q1 = c(0.25, 7), q2 = c(-3, 1e3), q3 = c(10.5, 14), q4 = c(0, 0))
  for (d in names(routine_of)) {
    a <- suppressWarnings(ckmeans(x, x[c(1, 31, 61), ], distance = d))
    got <- predict(a, new, type = "distances")
    nm <- measured(new, d)
    want <- matrix(NA_real_, 4, 3, dimnames = list(rownames(new), c("1", "2", "3")))
    for (i in 1:4) for (j in 1:3)
      want[i, j] <- distance(routine_of[[d]], nm[i, ], a$centers[j, ])
    expect_identical(got, want, label = d)
    # the nearest centre of the distances is the predicted cluster
    cl <- suppressWarnings(predict(a, new))
    nearest <- apply(got, 1, function(r) if (all(is.na(r))) NA_integer_ else which.min(r))
    expect_identical(cl, nearest, label = d)
    # one point as a vector, named or not
    expect_identical(predict(a, new[3, ]), unname(cl[3]), label = d)
    expect_identical(predict(a, new[3, ], type = "distances"),
                     `rownames<-`(got[3, , drop = FALSE], NULL), label = d)
  }
  km <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4])
  pt <- unlist(iris[75, 1:4])
  expect_identical(predict(km, pt), unname(km$cluster[75]))
  expect_identical(predict(km, rev(pt)), unname(km$cluster[75]))
  expect_error(predict(km, pt[1:3]), "'newdata'.*4 values")
  expect_error(predict(km, type = "distances"), "'newdata'")
  expect_error(predict(km, pt, type = "near"), "'type'")
  # with one coordinate a vector is many points
  one <- ckmeans(blobs[, 1], blobs[c(1, 31), 1])
  expect_length(predict(one, c(0, 4, 8)), 3L)
  # an empty cluster's NaN centre: NaN distances
  e <- suppressWarnings(ckmeans(matrix(c(0, 1, 10, 11)), matrix(c(0, 10, 100))))
  expect_identical(predict(e, matrix(c(2, 99)), type = "distances"),
                   matrix(c(2.25, 9702.25, 72.25, 7832.25, NaN, NaN), 2,
                          dimnames = list(NULL, c("1", "2", "3"))))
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

test_that("plots tell at least twenty groups apart, shapes once colours run out", {
  style <- Olvara:::group_style(20)
  # no two colours alike, none black (the centres) or the grey of points in
  # no cluster
  rgb_of <- function(col) apply(col2rgb(col), 2L, paste, collapse = ",")
  expect_identical(anyDuplicated(rgb_of(c(style$col, "black", Olvara:::no_group_colour))), 0L)
  many <- Olvara:::group_style(120)
  expect_identical(anyDuplicated(paste(many$col, many$pch)), 0L)
  # the colours given are used in turn, each round with another shape
  mine <- Olvara:::group_style(5, c("red", "blue"))
  expect_identical(mine$col, c("red", "blue", "red", "blue", "red"))
  expect_identical(anyDuplicated(paste(mine$col, mine$pch)), 0L)
  pdf(NULL)
  on.exit(dev.off())
  set.seed(1)
  x <- matrix(rnorm(400), 200)
  km <- suppressWarnings(ckmeans(x, x[1:24, ]))
  expect_identical(plot(km, x), km)
  g <- factor(rep(letters[1:22], each = 5))
  fit <- suppressWarnings(block_fit(matrix(rnorm(330), 3), g))
  expect_identical(plot(fit), fit)
})
