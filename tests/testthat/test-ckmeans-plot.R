# What plot.ckmeans() draws, read back from the device's display list and
# checked against the figure computed here by other means.

# Rows as the distance sees them, by base R's own formulas.
shown_rows <- function(x, distance) {
  switch(distance,
         correlation = t(scale(t(x))),
         pearson = x / sqrt(rowMeans(x^2)),
         x)
}

# The centres in the units of their members: divided by the mean standard
# deviation (root mean square under "pearson") of the members' rows.
shown_centres <- function(km, x) {
  spread <- switch(km$distance,
                   correlation = apply(x, 1L, sd),
                   pearson = sqrt(rowMeans(x^2)),
                   rep(1, nrow(x)))
  c <- km$centers
  if (km$distance == "correlation") c <- c - rowMeans(c)
  c / vapply(seq_len(nrow(c)), function(j) mean(spread[km$cluster == j]), 0)
}

# First two principal components by an SVD of the centred rows; the centres
# projected with the same centring and axes.
svd_map <- function(rows, centres) {
  mu <- colMeans(rows)
  v <- svd(sweep(rows, 2L, mu))$v[, 1:2]
  list(points = sweep(rows, 2L, mu) %*% v, centres = sweep(centres, 2L, mu) %*% v)
}

# Each axis of `got` turned to point the way `want`'s does (principal axes
# have no sign of their own).
align_axes <- function(got, want) {
  s <- sign(colSums(got * want))
  sweep(got, 2L, s, `*`)
}

# Three shapes over eight columns at three levels each, clusters of 24, 9
# and 3 rows: raw principal components spread by level, the correlation map
# does not.
shapes <- rbind(rise = 1:8, fall = 8:1, peak = c(1, 3, 6, 8, 8, 6, 3, 1))
set.seed(11)
profiles <- shapes[rep(1:3, c(24, 9, 3)), ] + rep(c(0, 30, 60), 12) +
  matrix(rnorm(36 * 8, sd = 0.4), 36)
colnames(profiles) <- paste0("t", 1:8)

test_that("the map shows the rows and centres as each distance sees them", {
  for (distance in c("euclidean", "correlation", "pearson")) {
    km <- ckmeans(profiles, profiles[c(1, 25, 34), ], distance = distance)
    calls <- record_calls(plot(km, profiles))
    xy <- calls_named(calls, "C_plotXY")
    drawn <- cbind(xy[[1L]]$args[[1L]]$x, xy[[1L]]$args[[1L]]$y)
    centres <- cbind(xy[[2L]]$args[[1L]]$x, xy[[2L]]$args[[1L]]$y)
    want <- svd_map(shown_rows(profiles, distance), shown_centres(km, profiles))
    expect_equal(align_axes(drawn, want$points), want$points, ignore_attr = TRUE,
                 tolerance = 1e-10, info = distance)
    s <- sign(colSums(drawn * want$points))
    expect_equal(sweep(centres, 2L, s, `*`), want$centres, ignore_attr = TRUE,
                 tolerance = 1e-10, info = distance)
    # every centre inside the limits of the plot
    window <- calls_named(calls, "C_plot_window")[[1L]]$args
    expect_true(all(centres[, 1L] >= window[[1L]][1L] & centres[, 1L] <= window[[1L]][2L]),
                info = distance)
    expect_true(all(centres[, 2L] >= window[[2L]][1L] & centres[, 2L] <= window[[2L]][2L]),
                info = distance)
    # the points in their clusters' colours
    expect_identical(xy[[1L]]$args[[5L]],
                     Olvara:::group_style(3L)$col[km$cluster], info = distance)
  }
  # under "correlation" a shape at another level is the same point; the raw
  # map spreads the levels apart
  km <- ckmeans(profiles, profiles[c(1, 25, 34), ], distance = "correlation")
  same <- rbind(profiles[1:6, ], profiles[1:6, ] + 100)
  kc <- ckmeans(same, same[c(1, 2), ], distance = "correlation")
  xy <- calls_named(record_calls(plot(kc, same)), "C_plotXY")[[1L]]$args[[1L]]
  expect_equal(xy$x[1:6], xy$x[7:12], tolerance = 1e-9)
  expect_equal(xy$y[1:6], xy$y[7:12], tolerance = 1e-9)
})

test_that("centres far from the raw points stay inside the map", {
  # gene-like rows at levels from 2 to 14: under "correlation" the raw
  # principal components put the centres (of centred rows) off the picture
  set.seed(5)
  lev <- runif(300, 2, 14)
  x <- lev + outer(rep(1, 300), sin(seq(0, 3, length.out = 12))) *
    sample(c(-1, 1, 0.3), 300, TRUE) + matrix(rnorm(3600, sd = 0.3), 300)
  km <- ckmeans(x, 5, nstart = 3, iter.max = 50, distance = "correlation")
  calls <- record_calls(plot(km, x))
  window <- calls_named(calls, "C_plot_window")[[1L]]$args
  for (i in 2:3) {
    xy <- calls_named(calls, "C_plotXY")[[i]]$args[[1L]]
    expect_true(all(xy$x >= window[[1L]][1L] & xy$x <= window[[1L]][2L]))
    expect_true(all(xy$y >= window[[2L]][1L] & xy$y <= window[[2L]][2L]))
  }
  expect_length(calls_named(calls, "C_plotXY")[[2L]]$args[[1L]]$x, 5L)
})

test_that("the heat map orders rows by cluster, then by distance to the centre", {
  # unequal clusters, duplicated rows (exact ties keep row order)
  x <- profiles[c(1:20, 1, 25:33, 25, 34:36), ]
  for (distance in c("euclidean", "correlation")) {
    km <- ckmeans(x, x[c(1, 22, 33), ], distance = distance)
    centre <- km$centers[km$cluster, ]
    d <- if (distance == "euclidean") rowSums((x - centre)^2)
         else 1 - vapply(seq_len(nrow(x)),
                         function(i) cor(x[i, ], centre[i, ]), 0)
    want <- order(km$cluster, signif(d, 12), seq_len(nrow(x)))
    expect_identical(Olvara:::heatmap_order(km, x), want, info = distance)
    calls <- record_calls(plot(km, x, type = "heatmap"))
    img <- calls_named(calls, "C_image")[[1L]]$args
    key <- Olvara:::heat_colours(shown_rows(x, distance), distance)
    b <- key$breaks
    v <- pmin(pmax(shown_rows(x, distance)[want, ], b[1L]), b[length(b)])
    zi <- matrix(img[[3L]], ncol(x))
    # the first row of the order at the top
    expect_identical(t(zi)[nrow(x):1, ], matrix(findInterval(v, b, rightmost.closed = TRUE) - 1L,
                                                nrow(x)), info = distance)
    # lines between the clusters at the ends of the blocks
    seg <- calls_named(calls, "C_segments")[[1L]]$args
    expect_equal(seg[[2L]], nrow(x) + 0.5 - cumsum(km$size)[-3L], info = distance)
    # columns labelled
    ax <- calls_named(calls, "C_axis")[[1L]]$args
    expect_identical(ax[[3L]], colnames(x), info = distance)
  }
})

test_that("the heat map's colours diverge only for values of both signs", {
  # clipped at the 0.5% and 99.5% quantiles; blue-white-red around 0 when
  # the lower one is below 0 and the upper above (always under
  # "correlation"), otherwise a sequential scale from one to the other.
  # Values that start at 0 have one sign: the boundary itself.
  seq_col <- grDevices::hcl.colors(101L, "YlGnBu", rev = TRUE)
  div_col <- grDevices::hcl.colors(101L, "Blue-Red 3")
  cases <- list(
    list(v = c(0, 0, 1:10), d = "euclidean", diverge = FALSE),
    list(v = c(-1, 0, 1:10), d = "euclidean", diverge = TRUE),
    list(v = -c(0, 0, 1:10), d = "euclidean", diverge = FALSE),
    list(v = 1:10, d = "euclidean", diverge = FALSE),
    list(v = 1:10, d = "correlation", diverge = TRUE),
    list(v = rep(3, 5), d = "euclidean", diverge = FALSE))
  for (cs in cases) {
    label <- paste(cs$d, paste(cs$v, collapse = " "))
    key <- Olvara:::heat_colours(cs$v, cs$d)
    n <- length(cs$v)
    # the quantiles of type 7 written out: between the order statistics
    # at positions 1 + (n - 1) p
    srt <- sort(cs$v)
    q <- vapply(c(0.005, 0.995), function(p) {
      h <- 1 + (n - 1) * p
      lo <- floor(h)
      srt[lo] + (h - lo) * (srt[min(lo + 1, n)] - srt[lo])
    }, 0)
    if (cs$diverge) {
      m <- max(abs(q))
      expect_identical(key$col, div_col, label = label)
      expect_equal(key$breaks, seq(-m, m, length.out = 102L), tolerance = 1e-14, label = label)
    } else {
      if (q[1L] == q[2L]) q <- q + c(-0.5, 0.5)
      expect_identical(key$col, seq_col, label = label)
      expect_equal(key$breaks, seq(q[1L], q[2L], length.out = 102L), tolerance = 1e-14,
                   label = label)
    }
  }
  # and the figure draws with them: data of counts from 0 take the
  # sequential colours
  x <- rbind(c(0, 1, 2), c(0, 2, 4), c(5, 6, 9), c(6, 7, 8))
  km <- ckmeans(x, x[c(1, 3), ])
  img <- calls_named(record_calls(plot(km, x, type = "heatmap")), "C_image")[[1L]]$args
  expect_identical(img[[4L]], seq_col)
})

test_that("the profiles show each centre over its members' quantiles", {
  km <- ckmeans(profiles, profiles[c(1, 25, 34), ], distance = "correlation")
  calls <- record_calls(plot(km, profiles, type = "profiles"))
  titles <- vapply(calls_named(calls, "C_title"), function(e) e$args[[1L]], "")
  expect_identical(titles, sprintf("cluster %d (%d rows)", 1:3, km$size))
  z <- shown_rows(profiles, "correlation")
  polys <- calls_named(calls, "C_polygon")
  lines <- Filter(function(e) length(e$args[[1L]]$y) == 8L,
                  calls_named(calls, "C_plotXY"))
  for (j in 1:3) {
    q <- apply(z[km$cluster == j, ], 2L, quantile, c(0.05, 0.25, 0.75, 0.95))
    outer_band <- polys[[2L * j - 1L]]$args[[2L]]
    inner_band <- polys[[2L * j]]$args[[2L]]
    expect_equal(outer_band, c(q[1L, ], rev(q[4L, ])), ignore_attr = TRUE)
    expect_equal(inner_band, c(q[2L, ], rev(q[3L, ])), ignore_attr = TRUE)
    expect_equal(lines[[j]]$args[[1L]]$y, shown_centres(km, profiles)[j, ],
                 ignore_attr = TRUE)
  }
})

test_that("one-column and degenerate fits plot", {
  # a fit whose every centre is NaN (once, values at the ends of the double
  # range; ckmeans() now scales them and fits them right): the legend of the
  # map stopped on zero entries
  x <- matrix(c(1e-320, 1e300, 1e300, 0.7, -0.7))
  km <- suppressWarnings(ckmeans(x, x[2, , drop = FALSE], distance = "pearson"))
  expect_true(all(is.finite(km$centers)))
  km$centers[] <- NaN
  for (type in c("points", "profiles", "heatmap"))
    expect_error(record_calls(plot(km, x, type = type)), NA)
  # one column under "pearson": every row is +1 or -1 as the distance sees
  # it, the points lie on a line, the centres among them
  set.seed(3)
  x <- matrix(c(rnorm(10, 5), rnorm(6, -5)))
  km <- ckmeans(x, x[c(1, 11), , drop = FALSE], distance = "pearson")
  xy <- calls_named(record_calls(plot(km, x)), "C_plotXY")
  pts <- xy[[1L]]$args[[1L]]
  shown <- sign(x[, 1L]) - mean(sign(x[, 1L]))
  expect_identical(pts$y, rep(0, 16))
  expect_equal(pts$x * sign(sum(pts$x * shown)), shown)
  expect_equal(sort(abs(xy[[2L]]$args[[1L]]$x)), sort(abs(c(1, -1) - mean(sign(x)))))
  for (type in c("points", "profiles", "heatmap")) {
    grDevices::pdf(NULL)
    expect_invisible(plot(km, x, type = type))
    grDevices::dev.off()
  }
})

test_that("rows in no cluster are left off the map and last in the heat map", {
  # a constant row has no correlation with anything: cluster NA
  x <- rbind(profiles[1:10, ], flat = rep(5, 8), profiles[25:30, ])
  km <- suppressWarnings(ckmeans(x, x[c(1, 12), ], distance = "correlation"))
  expect_identical(unname(which(is.na(km$cluster))), 11L)
  xy <- calls_named(record_calls(plot(km, x)), "C_plotXY")[[1L]]$args[[1L]]
  want <- svd_map(shown_rows(x[-11, ], "correlation"), shown_centres(km, x))
  got <- cbind(xy$x, xy$y)
  expect_equal(align_axes(got, want$points), want$points, ignore_attr = TRUE,
               tolerance = 1e-10)
  ord <- Olvara:::heatmap_order(km, x)
  expect_identical(ord[length(ord)], 11L)
  expect_identical(sort(ord[-length(ord)]), setdiff(1:17, 11L))
  expect_false(is.unsorted(km$cluster[ord[-length(ord)]]))
})

test_that("plot() checks its type", {
  km <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4])
  expect_error(plot(km, iris[, 1:4], type = "pie"), "'type'")
})

test_that("the map draws the points and centres of iris, one column and an empty cluster", {
  # iris under "euclidean": the principal components of the rows as they are
  km <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4])
  calls <- record_calls(expect_identical(plot(km, iris[, 1:4]), km))
  xy <- calls_named(calls, "C_plotXY")
  want <- svd_map(iris4, km$centers)
  drawn <- cbind(xy[[1L]]$args[[1L]]$x, xy[[1L]]$args[[1L]]$y)
  expect_equal(align_axes(drawn, want$points), want$points, ignore_attr = TRUE,
               tolerance = 1e-10)
  s <- sign(colSums(drawn * want$points))
  centres <- cbind(xy[[2L]]$args[[1L]]$x, xy[[2L]]$args[[1L]]$y)
  expect_equal(sweep(centres, 2L, s, `*`), want$centres, ignore_attr = TRUE,
               tolerance = 1e-10)
  # clusters of unequal size (50, 62, 38): each point in its own cluster's colour
  expect_identical(as.vector(table(km$cluster)), c(50L, 62L, 38L))
  expect_identical(xy[[1L]]$args[[5L]], Olvara:::group_style(3L)$col[km$cluster])
  # the legend names each cluster with its own size, in cluster order
  # (the sizes unsorted, so a legend of sorted or reordered sizes shows)
  legend_text <- function(calls) {
    labs <- lapply(calls_named(calls, "C_text"), function(e) e$args[[2L]])
    Filter(function(l) any(grepl("^[0-9]+ \\([0-9]+\\)$", l)), labs)[[1L]]
  }
  expect_identical(legend_text(calls), c("1 (50)", "2 (62)", "3 (38)"))
  # one column: the points on a line at their distance from the mean
  one <- ckmeans(blobs[, 1], blobs[c(1, 31), 1])
  xy <- calls_named(record_calls(expect_identical(plot(one, blobs[, 1]), one)), "C_plotXY")
  pts <- xy[[1L]]$args[[1L]]
  shown <- unname(blobs[, 1] - mean(blobs[, 1]))
  flip <- sign(sum(pts$x * shown))
  expect_identical(pts$y, rep(0, 90))
  expect_equal(pts$x * flip, shown)
  expect_equal(xy[[2L]]$args[[1L]]$x * flip, unname(one$centers[, 1]) - mean(blobs[, 1]))
  expect_identical(xy[[1L]]$args[[5L]], Olvara:::group_style(2L)$col[one$cluster])
  # an empty cluster: its NaN centre is not drawn, the two others are
  e <- suppressWarnings(ckmeans(matrix(c(0, 1, 10, 11)), matrix(c(0, 10, 100))))
  xy <- calls_named(record_calls(expect_identical(plot(e, matrix(c(0, 1, 10, 11))), e)),
                    "C_plotXY")
  flip <- sign(xy[[1L]]$args[[1L]]$x[4L])
  expect_identical(xy[[1L]]$args[[1L]]$x * flip, c(-5.5, -4.5, 4.5, 5.5))
  expect_identical(xy[[2L]]$args[[1L]]$x * flip, c(-5, 5))
  expect_identical(xy[[1L]]$args[[5L]], Olvara:::group_style(3L)$col[c(1, 1, 2, 2)])
  # the empty cluster, whose centre is not drawn, is left out of the legend
  expect_identical(legend_text(record_calls(plot(e, matrix(c(0, 1, 10, 11))))),
                   c("1 (2)", "2 (2)"))
  expect_error(plot(km), "'data'")
  expect_error(plot(km, iris[1:10, 1:4]), "'data'")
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
  set.seed(1)
  x <- matrix(rnorm(400), 200)
  km <- suppressWarnings(ckmeans(x, x[1:24, ]))
  # the map draws each of the 24 clusters in a colour and shape of its own
  xy <- calls_named(record_calls(expect_identical(plot(km, x), km)), "C_plotXY")[[1L]]$args
  style <- Olvara:::group_style(24L)
  expect_identical(xy[[5L]], style$col[km$cluster])
  expect_identical(as.integer(xy[[3L]]), as.integer(style$pch[km$cluster]))
  look <- unique(paste(xy[[5L]], xy[[3L]]))
  expect_length(look, length(unique(km$cluster)))
  pdf(NULL)
  on.exit(dev.off())
  g <- factor(rep(letters[1:22], each = 5))
  fit <- suppressWarnings(block_fit(matrix(rnorm(330), 3), g))
  expect_identical(plot(fit), fit)
})
