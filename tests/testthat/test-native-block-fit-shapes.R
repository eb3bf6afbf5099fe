# The row-block kernels of XPN_MLE_C_C against ref_block_fit bit for bit:
# row counts on both sides of the row block (kernel_limits$block_rows, 16)
# and of the prefetch distance, group counts 0 to 7, fits that run all 100
# iterations, and the starts and data that send a fit down its other paths.
# The baseline build of CI runs the same cases through the other copy of
# every kernel.

# Runs the routine and the plain loop on the same arguments and checks that
# they agree to the bit and that the inputs come back unchanged; returns the
# plain loop's iteration count.
expect_same_fit <- function(args, label) {
  z <- do.call(fit_native, args)
  want <- do.call(ref_block_fit, c(args, list(n_rows = length(args$slopes),
                                              n_groups = length(args$scores))))
  expect_identical(fitted_part(z), fitted_part(want), label = label)
  expect_identical(z$block_means, as.double(args$block_means), label = label)
  expect_identical(z$block_vars, as.double(args$block_vars), label = label)
  want$iterations
}

test_that("every row and group count matches the plain loop", {
  set.seed(41)
  br <- kernel_limits$block_rows
  for (rows in c(0, 1, 3, 4, br - 1, br, br + 1, 20, 31, 40, 2 * br, 2 * br + 1)) {
    for (groups in 0:7) {
      args <- random_fit(rows, groups)
      expect_same_fit(args, sprintf("%d x %d", rows, groups))
    }
  }
})

test_that("fits that run all 100 iterations match the plain loop", {
  # Group sizes of mixed sign keep many of these fits from settling; each
  # shape draws fits until one runs all 100 iterations.
  set.seed(42)
  long_fit <- function(rows, groups) {
    w <- c(-1L, 3L, sample(c(-1L, 3L), groups - 2, replace = TRUE))
    list(block_means = matrix(rnorm(rows * groups), rows), scores = rnorm(groups),
         slopes = rnorm(rows), offsets = rnorm(rows), variances = rep(1, rows),
         block_vars = matrix(0, rows, groups), n_total = 5L, group_sizes = w)
  }
  for (shape in list(c(16, 3), c(17, 5), c(33, 3), c(40, 7))) {
    label <- paste(shape, collapse = " x ")
    iterations <- integer()
    for (try in 1:10) {
      iterations <- c(iterations, expect_same_fit(long_fit(shape[1], shape[2]), label))
      if (iterations[try] == 100L) break
    }
    expect_identical(tail(iterations, 1), 100L, label = label)
  }
})

test_that("row blocks beyond the prefetch distance match the plain loop", {
  set.seed(43)
  for (rows in c(48, 49, 64, 81, 97)) {
    args <- random_fit(rows, 3)
    expect_same_fit(args, paste(rows, "rows"))
  }
})

test_that("NaN, infinite and negative starts match the plain loop", {
  set.seed(44)
  base <- random_fit(37, 4)
  cases <- list(
    "NaN slope in a block" = list(slopes = replace(base$slopes, 5, NaN)),
    "NaN slope in the tail" = list(slopes = replace(base$slopes, 35, NaN)),
    "infinite variance" = list(variances = replace(base$variances, 20, Inf)),
    "zero variance" = list(variances = replace(base$variances, 3, 0)),
    "infinite offset" = list(offsets = replace(base$offsets, 36, Inf)),
    # A NaN that only the change sees, among the offsets or the variances.
    "NaN starting offset" = list(offsets = replace(base$offsets, 36, NaN)),
    "NaN block variance" = list(block_vars = replace(base$block_vars, 50, NaN)),
    "NaN score" = list(scores = replace(base$scores, 2, NaN)),
    "negative slope sum" = list(slopes = -abs(base$slopes)),
    "slopes summing to zero" = list(slopes = c(rep(c(1, -1), 18), 0)),
    "NaN block mean" = list(block_means = replace(base$block_means, 40, NaN)),
    "infinite block variance" = list(block_vars = replace(base$block_vars, 100, Inf)),
    "no observations" = list(n_total = 0L)
  )
  for (nm in names(cases)) expect_same_fit(modifyList(base, cases[[nm]]), nm)
})

test_that("rows that fit exactly get the variance floor in blocks and in the tail", {
  # Every row lies exactly on the model, in values whose sums are exact, so
  # the first iteration gives back scores, slopes and offsets unchanged.
  # Rows 17..32 have some spread within their blocks; the others have none,
  # so their variances come out zero and are floored. An infinite starting
  # offset stops the fit after that iteration; without it the floored rows
  # overflow the slope weight in the second.
  set.seed(45)
  rows <- 35; a <- c(1, -1, 1, -1)
  b <- sample(c(0.25, 0.5, 0.75, 1, 1.5), rows, replace = TRUE)
  cc <- sample(-4:4, rows, replace = TRUE)
  spread <- matrix(0, rows, 4)
  spread[17:32, ] <- 0.25
  args <- list(block_means = outer(b, a) + cc, scores = a, slopes = b,
               offsets = replace(cc, 1, Inf), variances = rep(1, rows),
               block_vars = spread, n_total = 4L, group_sizes = rep(1L, 4))
  expect_identical(expect_same_fit(args, "one iteration"), 1L)
  z <- do.call(fit_native, args)
  expect_identical(z$offsets, as.double(cc))
  expect_identical(z$variances,
                   ifelse(seq_len(rows) %in% 17:32, 0.25, 2^-1022))
  args$offsets <- as.double(cc)
  expect_same_fit(args, "two iterations")
})
