# The start machinery of ckmeans(): passes run in slices, the draws of the
# starts, k-means++ seeding, distinct rows, workers that fail, progress and
# the finite check.

sliced <- function(x, centres, iter, code, slice) {
  z <- Olvara:::run_passes(centres, x, as.integer(iter), as.integer(code),
                           slice = slice)
  z$cycle <- NULL
  z
}

test_that("passes in slices give the bits and the pass count of one call", {
  # Every limit from 1 to 14 against slices of 1 to 4 passes: runs that
  # settle inside a slice, on the first pass of a slice (where the slice
  # reports 2 and one call one pass fewer), at the limit, and beyond it.
  set.seed(41)
  data <- list(
    `1` = abs(matrix(rnorm(240), 80)) + 0.1,
    `2` = matrix(rnorm(240), 80),
    `3` = matrix(rnorm(240, sd = 4), 80),
    `4` = matrix(rnorm(240), 80)
  )
  for (code in 1:4) {
    x <- data[[code]]
    for (start in 1:3) {
      centres <- x[sample(nrow(x), 4), ]
      settled_at <- one_call(x, centres, 1000L, code)$max_iter
      for (iter in unique(c(1:14, settled_at - 1L, settled_at))) {
        if (iter < 1L) next
        want <- one_call(x, centres, iter, code)
        for (slice in 1:4)
          expect_identical(sliced(x, centres, iter, code, slice), want,
                           label = sprintf("code %d, limit %d, slices of %d", code, iter, slice))
      }
    }
  }
})

test_that("cycling manhattan passes are skipped ahead to the bits of one long call", {
  # Lloyd passes under the truncated manhattan distance need not settle:
  # from these centres they cycle for ever.
  set.seed(205)
  n <- sample(10:300, 1); p <- sample(1:6, 1); k <- sample(2:8, 1)
  x <- matrix(rnorm(n * p, sd = sample(c(2, 5, 20), 1)), n)
  centres <- x[sample(n, k), , drop = FALSE]
  for (iter in c(997L, 5000L, 20011L)) {
    want <- one_call(x, centres, iter, 3L)
    expect_identical(want$max_iter, iter + 1L)
    for (slice in c(1L, 3L, 64L)) {
      got <- Olvara:::run_passes(centres, x, iter, 3L, slice = slice)
      expect_gt(got$cycle, 0L)
      got$cycle <- NULL
      expect_identical(got, want, label = sprintf("limit %d, slices of %d", iter, slice))
    }
  }
  # a limit no one call could reach in reasonable time comes back, with a
  # warning that says why more passes would not help
  w <- character()
  res <- withCallingHandlers(
    ckmeans(x, centres, iter.max = 2e9, distance = "manhattan"),
    warning = function(cnd) {
      w <<- c(w, conditionMessage(cnd))
      invokeRestart("muffleWarning")
    })
  expect_match(w, "cycle and can never settle", all = FALSE)
  expect_false(res$converged)
})

test_that("k-means++ never takes a copy of a taken row while another row weighs something", {
  # The third seed must be the one row left at a positive distance from
  # both seeds taken; the distance to the last seed alone would favour the
  # many copies of the first one.
  cases <- list(
    list(x = matrix(c(rep(0, 40), 10, 12)), codes = 2:3),
    list(x = rbind(matrix(c(1, 0), 40, 2, byrow = TRUE), c(0, 1), c(-1, 0)),
         codes = c(1L, 4L))
  )
  us <- seq(0.01, 0.99, by = 0.07)
  for (cs in cases) for (code in cs$codes) for (u1 in us) for (u2 in us) {
    idx <- Olvara:::seed_plus_plus(cs$x, 3L, code, first = 1L, u = c(u1, u2))
    expect_identical(sort(idx[2:3]), c(41L, 42L),
                     label = sprintf("code %d, u = %.2f, %.2f", code, u1, u2))
  }
})

test_that("k-means++ draws by the running sum of the weights", {
  # weights 0, 1, 4, 9, 16 (squared distances to row 1): the draw u picks
  # the first row whose running sum exceeds u * 30; far from zero as well,
  # where |x|^2 - 2 x.y + |y|^2 would lose every digit
  for (shift in c(0, 1e8, -3e12)) {
    x <- matrix(0:4 + shift)
    expect_identical(
      vapply(c(0.01, 1 / 30 + 1e-9, 5 / 30 - 1e-9, 5 / 30 + 1e-9, 0.99),
             function(u) Olvara:::seed_plus_plus(x, 2L, 2L, 1L, u)[2L], 0L),
      c(2L, 3L, 3L, 4L, 5L), label = sprintf("shift %g", shift))
  }
  # with every weight 0 (whole-number distances) the rows that are not
  # copies of a taken one are drawn evenly
  near <- matrix(c(0, 0, 0.1, 0.2))
  expect_identical(
    vapply(c(0.1, 0.6), function(u) Olvara:::seed_plus_plus(near, 2L, 3L, 1L, u)[2L], 0L),
    c(3L, 4L))
  # and none left: NA
  expect_true(anyNA(Olvara:::seed_plus_plus(matrix(c(1, 1, 1)), 2L, 2L, 1L, 0.5)))
})

test_that("the rows unique() keeps are found without pasting", {
  set.seed(8)
  base <- matrix(rnorm(60), 20)
  cases <- list(
    continuous = base,
    copies = base[c(1:20, 3, 7, 3, 20), ],
    # equal in their 15-digit text, so copies for unique(), but not equal
    near_copies = rbind(base, base[2, ] * (1 + 2e-16), c(1 + 1e-15, 2, 3), c(1, 2, 3)),
    signed_zero = rbind(c(0, 1), c(-0, 1), c(0, -1)),
    ties_first_column = cbind(rep(1:4, 5), 1:20, rep(c(1, 1, 2, 2, 3), 4)),
    one_column = matrix(c(3, 1, 3, 2, 1, -0, 0)),
    one_row = base[1, , drop = FALSE],
    all_equal = matrix(5, 6, 3)
  )
  for (nm in names(cases)) {
    x <- cases[[nm]]
    expect_identical(Olvara:::distinct_rows(x), which(!duplicated(x)), label = nm)
  }
})

test_that("random starts on data with copies draw the centres of kmeans()", {
  x <- iris4 <- as.matrix(iris[, 1:4])  # iris has a repeated row
  for (nstart in c(1L, 3L)) for (seed in 1:4) {
    set.seed(seed); b <- suppressWarnings(kmeans(x, 3, nstart = nstart, algorithm = "Lloyd"))
    set.seed(seed); a <- suppressWarnings(ckmeans(x, 3, nstart = nstart))
    expect_identical(unname(a$centers), unname(b$centers))
  }
})

test_that("a start that fails in its worker is an error naming the start", {
  skip_on_cran()
  skip_on_os("windows")
  x <- as.matrix(iris[, 1:4])
  ok <- list(first = 1L, u = c(0.5, 0.5))
  # a k-means++ start short of its uniform numbers fails in the seeding
  broken <- list(first = 1L, u = numeric(0))
  expect_error(Olvara:::run_tasks(list(ok, broken, ok), x, 3L, 10L, 2L, 2L,
                                  Olvara:::new_progress(3L, FALSE)),
               "start 2 of 3 failed: missing value")
  # a worker that dies (as when it runs out of memory) returns nothing
  killer <- new.env()
  makeActiveBinding("centres", function() tools::pskill(Sys.getpid(), tools::SIGKILL), killer)
  expect_error(Olvara:::run_tasks(list(ok, killer, ok), x, 3L, 10L, 2L, 2L,
                                  Olvara:::new_progress(3L, FALSE)),
               "start 2 of 3 failed: its worker returned nothing")
})

test_that("k-means++ starts seeded in workers equal the sequential ones", {
  skip_on_cran()
  skip_on_os("windows")
  set.seed(3)
  x <- matrix(rnorm(3000), 600)
  for (d in c("euclidean", "pearson", "manhattan")) {
    set.seed(9); a <- suppressWarnings(ckmeans(x, 6, nstart = 5, init = "kmeans++", distance = d))
    set.seed(9); b <- suppressWarnings(ckmeans(x, 6, nstart = 5, init = "kmeans++", distance = d, cl = 3))
    expect_identical(b, a, label = d)
  }
  # labels come back from the workers packed into bytes when k allows:
  # points that no centre takes (zero rows under "pearson"), and more
  # clusters than a byte holds
  zeros <- rbind(x[1:100, ], matrix(0, 3, 5))
  cases <- list(list(x = zeros, k = 4, d = "pearson"), list(x = x, k = 260, d = "euclidean"))
  for (cs in cases) {
    set.seed(10); a <- suppressWarnings(ckmeans(cs$x, cs$k, nstart = 3, distance = cs$d))
    set.seed(10); b <- suppressWarnings(ckmeans(cs$x, cs$k, nstart = 3, distance = cs$d, cl = 2))
    expect_identical(b, a, label = sprintf("k = %d", cs$k))
    if (cs$d == "pearson") expect_identical(sum(is.na(b$cluster)), 3L)
  }
})

test_that("progress is one line on request and nothing otherwise", {
  # on a terminal (the tests' messages go to none)
  op <- options(olvara.plain_progress = FALSE)
  on.exit(options(op), add = TRUE)
  x <- as.matrix(iris[, 1:4])
  set.seed(1)
  out <- character()
  withCallingHandlers(
    Olvara:::kmeans_runs(x, NULL, 3L, 4L, "random", 10L, 2L, NULL, trace = TRUE),
    message = function(m) {
      out <<- c(out, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  text <- paste(out, collapse = "")
  expect_match(text, "start 4 of 4")
  expect_identical(lengths(regmatches(text, gregexpr("\n", text))), 1L)
  expect_silent(Olvara:::kmeans_runs(x, NULL, 3L, 4L, "random", 10L, 2L, NULL, trace = FALSE))
})

test_that("the finite check reads once and still names the problem", {
  cases <- list(
    list(x = c(1, NA, 3), msg = "NA or NaN"),
    list(x = c(1, NaN, 3), msg = "NA or NaN"),
    list(x = c(1, Inf, 3), msg = "infinite"),
    list(x = c(-Inf, 1, 3), msg = "infinite"),
    # Inf and -Inf together sum to NaN
    list(x = c(Inf, -Inf), msg = "infinite")
  )
  for (cs in cases)
    expect_error(Olvara:::check_finite(cs$x, "x"), cs$msg, label = deparse(cs$x))
  # finite values whose sum overflows pass
  big <- c(1.7e308, 1.7e308, -1)
  expect_identical(Olvara:::check_finite(big, "x"), big)
  expect_error(ckmeans(iris[0, 1:4], 2), "'x' must have at least one row")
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
