# plot() of block fits, read from what was drawn (the display list): the
# points of a small fit, the shaded counts of a large one.

test_that("plot() of a small fit draws every block at (fitted, observed) in its group's colour", {
  cs <- methods_case()
  fit <- cs$fit
  d <- drawn(plot(fit))
  expect_identical(d$value, fit)
  pts <- Filter(function(e) e$name == "C_plotXY" && identical(e$args[[2L]], "p"), d$calls)
  # one call per group, then the legend's points
  expect_length(pts, 6L)
  means <- t(apply(cs$x, 1, function(r) tapply(r, cs$g, mean)))
  for (l in 1:5) {
    xy <- pts[[l]]$args[[1L]]
    expect_equal(xy$x, unname(fit$offsets + fit$slopes * fit$scores[[l]]), tolerance = 1e-13)
    expect_equal(xy$y, unname(means[, l]), tolerance = 1e-13)
    expect_identical(pts[[l]]$args[[5L]], Olvara:::group_style(5)$col[l])
  }
  expect_true(any(d$name == "C_abline"))
  txt <- Filter(function(e) e$name == "C_text", d$calls)
  expect_identical(txt[[1L]]$args[[2L]], levels(cs$g))
  expect_identical(pts[[6L]]$args[[5L]], Olvara:::group_style(5)$col)
  # both axes span every fitted and every observed block mean, the same
  # range on both so that the line of equality is the diagonal
  fitted_means <- unname(fit$offsets) + outer(unname(fit$slopes), unname(fit$scores))
  win <- Filter(function(e) e$name == "C_plot_window", d$calls)[[1L]]$args
  lim <- range(fitted_means, means)
  expect_equal(win[[1L]], lim, tolerance = 1e-13)
  expect_equal(win[[2L]], lim, tolerance = 1e-13)
  # (the observed means reach lowest here, the fitted ones highest)
  expect_lt(min(means), min(fitted_means))
  expect_lt(max(means), max(fitted_means))
})

test_that("plot() shades the counts from 2001 blocks on, and draws points up to 2000", {
  # two groups: the maximum in closed form, so that large fits are cheap
  set.seed(9)
  g <- factor(rep(c("a", "b"), c(4, 6)))
  for (nr in c(1000L, 1001L)) {
    x <- matrix(rnorm(nr * 10), nr) + outer(rnorm(nr), c(-1, 1)[g])
    d <- drawn(plot(block_fit(x, g)))
    rasters <- sum(d$name == "C_raster")
    expect_identical(rasters, if (nr * 2L > 2000L) 2L else 0L, label = paste(nr, "rows"))
  }
})

test_that("plot() of many rows shades the counts of rows per cell, one panel per group", {
  set.seed(8)
  g <- factor(rep(c("a", "b", "c", "d"), c(3, 10, 5, 7)))
  nr <- 3000
  x <- 5 + rnorm(nr) + outer(rexp(nr), c(-1.5, 0, 0.5, 1)[g]) + matrix(rnorm(nr * 25), nr)
  fit <- block_fit(x, g)
  d <- drawn(plot(fit))
  expect_identical(d$value, fit)
  img <- Filter(function(e) e$name == "C_raster", d$calls)
  expect_length(img, 4L)
  # no point per block
  xy <- Filter(function(e) e$name == "C_plotXY", d$calls)
  expect_true(all(vapply(xy, function(e) length(e$args[[1L]]$x) <= 2L, NA)))
  # an independent count: cells of a 64 x 64 grid over the common range
  # (groups of unlike spread: the panels' fullest cells differ)
  fx <- outer(unname(fit$slopes), unname(fit$scores))
  fy <- unname(fit$means - fit$offsets)
  lim <- range(fx, fy)
  cell <- function(v) pmin(pmax(ceiling((v - lim[1]) / diff(lim) * 64), 1), 64)
  top <- 0
  counts <- lapply(1:4, function(l) {
    tab <- table(factor(cell(fx[, l]), 1:64), factor(cell(fy[, l]), 1:64))
    top <<- max(top, tab)
    matrix(as.vector(tab), 64L)
  })
  for (l in 1:4) {
    r <- img[[l]]$args
    # the raster spans the whole range, its rows from the top down
    expect_equal(unlist(r[2:5]), c(lim[1], lim[1], lim[2], lim[2]), tolerance = 1e-12)
    shade <- t(as.matrix(r[[1L]]))[, 64:1]
    expect_identical(!is.na(shade), counts[[l]] > 0, label = levels(g)[l])
    # more rows, a darker (later) shade; the fullest cell of all the darkest
    pal <- grDevices::hcl.colors(64L, "Blues 3", rev = TRUE)[-(1:6)]
    rank <- match(shade, pal)
    n <- counts[[l]]
    expect_true(all(diff(tapply(rank, n, max)[-1]) >= 0), label = levels(g)[l])
    if (max(n) == top) expect_identical(max(rank, na.rm = TRUE), length(pal))
    # the shade of each count on the log scale common to all panels, 0 to
    # log(1 + top): the colour image() gives that value, written out
    want <- floor((length(pal) - 1e-5) * log1p(n) / log1p(top) + 1e-7) + 1
    expect_identical(rank[n > 0], as.integer(want[n > 0]), label = levels(g)[l])
  }
  # the choice is the caller's
  few <- drawn(plot(fit, density = FALSE))
  expect_false(any(few$name == "C_raster"))
  expect_length(Filter(function(e) e$name == "C_raster", drawn(plot(cs_fit <- methods_case()$fit,
                                                                      density = TRUE))$calls), 5L)
  expect_error(plot(fit, density = NA), "'density' must be NULL, TRUE or FALSE")
})
