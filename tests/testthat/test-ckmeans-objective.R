# The objective of ckmeans() under its own distance: withindist to the bit
# of the native distances, the start kept by it, "correlation" as "pearson"
# on centred rows, and the explanation of fits that the whole-number
# distances collapse.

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
    list(x = lone, d = "manhattan", c = lone[c(1, 101, 102), ], want = NULL),
    # the share of differences below 1, counted at the boundary: all points
    # stay with the centre at 1, their differences 1, 1, 0, 0, 0 (3 of 5
    # below 1, and 1 itself is not below); with one 0 fewer exactly half are
    # below, which does not explain an empty cluster
    list(x = matrix(c(0, 2, 1, 1, 1)), d = "manhattan", c = matrix(c(1, 50)),
         want = "^empty cluster 2: \"manhattan\" .* 60% of the differences .* below 1"),
    list(x = matrix(c(0, 2, 1, 1)), d = "manhattan", c = matrix(c(1, 50)), want = NULL)
  )
  for (cs in cases) {
    cen <- if (is.null(cs$c)) cs$x[c(1, 51, 90), ] else cs$c
    w <- trunc_warning(warnings_and_value(ckmeans(cs$x, cen, distance = cs$d))$messages)
    label <- paste(cs$d, if (is.null(cs$want)) "no warning" else cs$want)
    if (is.null(cs$want)) expect_identical(w, character(), label = label)
    else {
      expect_length(w, 1L)
      expect_match(w, cs$want, label = label)
    }
  }
})

test_that("a cluster counts as swollen at 5% of the points left over, and ties at over half", {
  # all but at most floor(5%) of the assigned points in one cluster
  cases <- list(list(c(95L, 5L), TRUE), list(c(94L, 6L), FALSE),
                list(c(96L, 5L), TRUE), list(c(95L, 6L), FALSE),
                list(c(19L, 1L, 0L), TRUE), list(c(18L, 1L, 1L), FALSE))
  for (cs in cases)
    expect_identical(Olvara:::collapsed(cs[[1L]]), cs[[2L]], label = deparse(cs[[1L]]))
  # under "manhattan" with centres 0, 0.5 and 10, a point at 0.1 is at 0
  # from the first two (a tie), a point at -1.7 at 1 and 2 (no tie)
  centres <- matrix(c(0, 0.5, 10))
  tied_share <- function(tied, apart) {
    x <- matrix(c(rep(0.1, tied), rep(-1.7, apart), 10))
    cl <- c(rep(1L, tied + apart), 3L)
    Olvara:::mostly_tied(x, cl, centres, c(tied + apart, 0L, 1L), "manhattan")
  }
  expect_false(tied_share(2L, 2L))
  expect_true(tied_share(3L, 2L))
  expect_false(tied_share(2L, 3L))
})

