# XPN_MLE_C_C through .C, against ref_block_fit bit for bit: the fixed
# cycle, the sign of the slopes, the variance floor and the ways a fit
# stops, and the row-block kernels on row counts on both sides of the
# 16-row block, group counts 0 to 7, and the starts and data that send a fit
# down its other paths. The baseline build of CI runs the same cases through
# the other copy of every kernel.

floor_var <- 2^-1022 # 2.2250738585072014e-308; a power of two parses exactly everywhere
fitted_part <- function(z) z[c("scores", "slopes", "offsets", "variances")]

exact_fit <- function(slopes = c(0.5, 0.25), means = c(3.5, 4.25, 2.5, 3.75), ...) {
  args <- list(block_means = means, scores = c(1, -1), slopes = slopes,
               offsets = c(3, 4), variances = c(1, 1), block_vars = rep(0, 4),
               n_total = 2L, group_sizes = c(1L, 1L))
  modifyList(args, list(...))
}

run_both <- function(args) {
  z <- do.call(fit_native, args)
  want <- do.call(ref_block_fit, c(args[setdiff(names(args), c("n_rows", "n_groups"))],
    list(n_rows = length(args$slopes), n_groups = length(args$scores))))
  list(native = z, ref = want)
}

test_that("an exact fit floors the variances and stops after two iterations", {
  r <- run_both(exact_fit())
  expect_identical(fitted_part(r$native), list(scores = c(1, -1), slopes = c(0.5, 0.25),
    offsets = c(3, 4), variances = c(floor_var, floor_var)))
  expect_identical(r$ref$iterations, 2L)
  expect_identical(fitted_part(r$native), fitted_part(r$ref))
})

test_that("a slope weight that overflows turns the fit into NaN", {
  r <- run_both(exact_fit(slopes = c(1, 2), means = c(4, 6, 2, 2)))
  expect_identical(fitted_part(r$native), list(scores = c(NaN, NaN), slopes = c(NaN, NaN),
    offsets = c(3, 4), variances = c(NaN, NaN)))
  expect_identical(r$ref$iterations, 2L)
})

test_that("degenerate starts and shapes stop after one iteration", {
  base <- list(block_means = c(1, 2, 3, 5, 4, 8), scores = c(-1, 0.5, 1.5),
               slopes = c(1, 2), offsets = c(0, 1), variances = c(1, 2),
               block_vars = c(0.1, 0.2, 0.3, 0.1, 0.2, 0.3), n_total = 9L,
               group_sizes = c(2L, 3L, 4L))
  cases <- list(
    "all slopes zero" = list(slopes = c(0, 0)),
    "a zero starting variance" = list(variances = c(0, 2)),
    "NaN among the offsets" = list(offsets = c(NaN, 1)),
    "+Inf among the starting values" = list(scores = c(-1, 0.5, Inf)),
    "n_total zero" = list(n_total = 0L),
    "one group" = list(block_means = c(1, 2), block_vars = c(0, 0), scores = 0.5,
                       group_sizes = 3L, n_total = 3L),
    "no rows" = list(block_means = numeric(), block_vars = numeric(), slopes = numeric(),
                     offsets = numeric(), variances = numeric()),
    "no groups" = list(block_means = numeric(), block_vars = numeric(), scores = numeric(),
                       group_sizes = integer()),
    "no groups, n_total zero" = list(block_means = numeric(), block_vars = numeric(),
                                     scores = numeric(), group_sizes = integer(), n_total = 0L),
    "no rows and no groups" = list(block_means = numeric(), block_vars = numeric(),
      scores = numeric(), group_sizes = integer(), slopes = numeric(),
      offsets = numeric(), variances = numeric())
  )
  for (nm in names(cases)) {
    r <- run_both(modifyList(base, cases[[nm]]))
    expect_identical(fitted_part(r$native), fitted_part(r$ref), label = nm)
    expect_identical(r$ref$iterations, 1L, label = nm)
  }
  one <- run_both(modifyList(base, cases[["one group"]]))$native
  expect_identical(one$scores, NaN)
  expect_identical(one$offsets, (c(1, 2) - c(1, 2) * 0.5) * 3 / 3)
  expect_true(all(is.nan(c(one$slopes, one$variances))))
  none <- run_both(modifyList(base, cases[["no groups"]]))$native
  expect_identical(none$offsets, c(0, 0))
  expect_identical(none$slopes, c(NaN, NaN))
  expect_identical(none$variances, c(floor_var, floor_var))
  expect_identical(run_both(modifyList(base, cases[["no rows"]]))$native$scores,
                   c(NaN, NaN, NaN))
})

test_that("negative slope sums are flipped after the offsets step", {
  base <- list(block_means = c(1, 2, 3, 5, 4, 8), scores = c(-1, 0.5, 1.5),
               slopes = c(-1, -2), offsets = c(0, 1), variances = c(1, 2),
               block_vars = c(0.1, 0.2, 0.3, 0.1, 0.2, 0.3), n_total = 9L,
               group_sizes = c(2L, 3L, 4L))
  r <- run_both(base)
  expect_identical(fitted_part(r$native), fitted_part(r$ref))
  expect_gte(sum(r$native$slopes), 0)
})

test_that("slopes that sum to exactly zero are not flipped, in one iteration", {
  # An infinite starting offset stops the fit after its first iteration
  # (the first change is infinite), so a flip there cannot be undone by a
  # later one. Row counts in the tail only, one block, a block and a tail.
  for (rows in c(2, 4, 16, 17, 35)) {
    set.seed(rows)
    b <- rep_len(c(0.5, -0.5, 1.25, -1.25), rows)
    if (rows %% 2 == 1) b[rows] <- 0
    a <- c(1, -0.5, -0.5)
    args <- list(block_means = outer(b + 1, a) + rnorm(rows * 3, sd = 0.1), scores = a,
                 slopes = b, offsets = replace(rnorm(rows), 1, Inf),
                 variances = rep(1, rows), block_vars = matrix(0, rows, 3),
                 n_total = 6L, group_sizes = c(2L, 2L, 2L))
    r <- run_both(args)
    expect_identical(r$ref$iterations, 1L, label = paste(rows, "rows"))
    expect_identical(fitted_part(r$native), fitted_part(r$ref), label = paste(rows, "rows"))
    # Unflipped, the first score keeps its sign.
    expect_gt(r$native$scores[1], 0, label = paste(rows, "rows"))
  }
})

test_that("random fits match the plain loop bit for bit", {
  set.seed(4)
  for (rep in 1:40) {
    R <- sample(1:12, 1); G <- sample(2:6, 1)
    w <- sample(1:6, G, replace = TRUE)
    a <- rnorm(G); b <- rnorm(R); cc <- rnorm(R)
    M <- outer(b, a) + cc + matrix(rnorm(R * G, sd = sample(c(0, 0.1, 1), 1)), R)
    V <- matrix(abs(rnorm(R * G, sd = 0.3)), R) * sample(0:1, 1)
    args <- list(block_means = M, scores = a, slopes = b, offsets = rnorm(R),
                 variances = abs(rnorm(R)) + 0.1, block_vars = V,
                 n_total = sum(w) + sample(0:2, 1), group_sizes = w)
    r <- run_both(args)
    expect_identical(fitted_part(r$native), fitted_part(r$ref), label = paste("rep", rep))
    expect_identical(r$native$block_means, as.double(M))
    expect_identical(r$native$group_sizes, as.integer(w))
  }
})

test_that("a fit that does not settle stops after 100 iterations", {
  # Group sizes of mixed sign keep the updates from settling.
  args <- list(block_means = c(1.2, 1, -0.4, 1.2, -0.3, 1.8, 0.6, -0.5, -0.8, -1.2, -1.1, -1.6),
               scores = c(1, 2, 3, 4) / 10, slopes = c(1, 2, 3) / 10, offsets = c(0, 0, 0),
               variances = c(1, 1, 1), block_vars = rep(0, 12), n_total = 5L,
               group_sizes = c(-1L, -1L, 3L, -1L))
  r <- run_both(args)
  expect_identical(fitted_part(r$native), fitted_part(r$ref))
  expect_identical(r$ref$iterations, 100L)
})

test_that("negative counts return at once without touching anything", {
  for (counts in list(c(-1L, 2L), c(2L, -1L), c(-5L, -5L))) {
    z <- fit_native(1:4, c(1, 2), c(3, 4), c(5, 6), c(7, 8), 1:4, n_rows = counts[1],
                    n_groups = counts[2], n_total = 2L, group_sizes = c(1L, 1L))
    expect_identical(z$scores, c(1, 2))
    expect_identical(z$slopes, c(3, 4))
    expect_identical(z$offsets, c(5, 6))
    expect_identical(z$variances, c(7, 8))
  }
})

# A random fit of `rows` x `groups` near a rank-one model.
random_fit <- function(rows, groups) {
  w <- sample(1:6, groups, replace = TRUE)
  a <- rnorm(groups); b <- rnorm(rows); cc <- rnorm(rows)
  M <- outer(b, a) + cc + matrix(rnorm(rows * groups, sd = 0.1), rows, groups)
  list(block_means = M, scores = rnorm(groups), slopes = b + rnorm(rows, sd = 0.1),
       offsets = rnorm(rows), variances = abs(rnorm(rows)) + 0.1,
       block_vars = matrix(abs(rnorm(rows * groups, sd = 0.3)), rows, groups),
       n_total = max(sum(w), 1L), group_sizes = w)
}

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
  for (rows in c(0, 1, 3, 4, 15, 16, 17, 20, 31, 40)) {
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

test_that("nothing is read or written outside the caller's arrays", {
  load_shim()
  g <- 3L
  set.seed(46)
  for (shape in list(c(5, 3), c(16, 3), c(33, 5), c(50, 2))) {
    args <- random_fit(shape[1], shape[2])
    args$n_total <- as.integer(args$n_total)
    want <- do.call(ref_block_fit, c(args, list(n_rows = shape[1], n_groups = shape[2])))
    flat <- list(as.double(args$block_means), args$scores, args$slopes, args$offsets,
                 args$variances, as.double(args$block_vars), as.integer(shape[1]),
                 as.integer(shape[2]), args$n_total, as.integer(args$group_sizes))
    flat <- with_guards(flat, g)
    before <- deep_copy(flat)
    .Call("shim_fit", routine("XPN_MLE_C_C"), flat, g, PACKAGE = "shim")
    label <- paste(shape, collapse = " x ")
    expect_guards_intact(flat, before, g, label)
    expect_identical(lapply(flat[2:5], without_guards, g), unname(fitted_part(want)),
                     label = label)
    expect_false(identical(without_guards(flat[[2]], g), without_guards(before[[2]], g)),
                 label = label)
  }
})
