# XPN_MLE_C_C through .C, against ref_block_fit bit for bit: the fixed
# cycle, the sign of the slopes, the variance floor, the ways a fit stops
# and the guards around the caller's arrays. The row-block kernels on many
# shapes are in test-native-block-fit-shapes.R. The baseline build of CI
# runs the same cases through the other copy of every kernel.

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

test_that("the change adds the offsets' terms before the variances'", {
  # An exact fit with offsets 0 and slopes 1 and 2: the first iteration
  # gives back the scores, slopes and offsets and floors the variances, so
  # its change is the squares of the starting offsets and of the starting
  # variances (less the floor), against a threshold of 2e-16 (the largest
  # starting value is the slope 2). These starts put that sum within a
  # rounding of the threshold: added offsets first, as the rule says, it
  # lands above it in the first three cases and on it in the last, and in
  # the other order on the other side. A second iteration divides by the
  # floored variances, and the slope weight overflows to NaN.
  starts <- list(
    list(offsets = c(8.2970869331620639e-09, 1.0624726466849709e-08),
         variances = c(6.6869492037221793e-10, 4.22213015332818e-09), above = TRUE),
    list(offsets = c(2.3688500747084616e-09, 1.2605841147869564e-08),
         variances = c(4.7468844568356872e-09, 3.5983893941156566e-09), above = TRUE),
    list(offsets = c(9.1014771093614394e-09, 9.2356462032410348e-09),
         variances = c(3.3625473235733807e-09, 4.534228614997119e-09), above = TRUE),
    list(offsets = c(2.2441840800456703e-09, 1.3840502067739756e-08),
         variances = c(7.6688793953508143e-10, 1.6781010744161904e-09), above = FALSE)
  )
  for (i in seq_along(starts)) {
    st <- starts[[i]]
    args <- exact_fit(slopes = c(1, 2), means = c(1, 2, -1, -2), offsets = st$offsets,
                      variances = st$variances)
    # the change as the rule forms it, here in R
    change <- 0
    for (d in c(st$offsets - 0, st$variances - floor_var)) change <- change + d * d
    expect_identical(change > 2 * 1e-16, st$above, label = paste("start", i))
    r <- run_both(args)
    expect_identical(r$ref$iterations, if (st$above) 2L else 1L, label = paste("start", i))
    want <- if (st$above) list(scores = c(NaN, NaN), slopes = c(NaN, NaN), offsets = c(0, 0),
                               variances = c(NaN, NaN)) else
      list(scores = c(1, -1), slopes = c(1, 2), offsets = c(0, 0),
           variances = c(floor_var, floor_var))
    expect_identical(fitted_part(r$native), want, label = paste("start", i))
    expect_identical(fitted_part(r$ref), want, label = paste("start", i))
  }
})
