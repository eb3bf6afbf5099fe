# The passes of one start in this session: slices of passes (several .C
# calls) give the bits and the pass count of one call, and cycling passes
# are skipped ahead.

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
  run <- warnings_and_value(ckmeans(x, centres, iter.max = 2e9, distance = "manhattan"))
  w <- run$messages
  res <- run$value
  expect_match(w, "cycle and can never settle", all = FALSE)
  expect_false(res$converged)
})
