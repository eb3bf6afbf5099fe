# plot() of a ckmeans clustering: the points on a map drawn in the geometry
# of the distance, the centres as profiles across the columns, and the rows
# as a heat map ordered by cluster. The three share one view of the rows:
# the rows as the distance sees them (display_rows()).

#' Plot a ckmeans clustering
#'
#' Three figures of a clustering and the data that was clustered:
#' * `type = "points"` (the default): the rows on their first two principal
#'   components, coloured by cluster, with the centres marked by crosses.
#' * `type = "profiles"`: one panel per cluster, the centre drawn as a line
#'   across the columns over bands of its members' values (the middle 50%
#'   and the middle 90% at every column).
#' * `type = "heatmap"`: the rows as a heat map, ordered by cluster and,
#'   within a cluster, by their distance to the centre (the nearest first),
#'   the clusters marked at the left and separated by lines, with a colour
#'   key.
#'
#' All three show the rows as the distance sees them. Under `"euclidean"`
#' (and the other distances between coordinates) they are the rows of
#' `data` as they stand. Under `"correlation"` they are the rows centred on
#' their means and scaled to a standard deviation of 1 (z-scores); under
#' `"pearson"` and `"abspearson"` the rows scaled to a root mean square of 1.
#' Then the squared Euclidean distance between two shown rows is a fixed
#' multiple of their correlation distance, so the map shows what the
#' clustering compared (the level of a gene, which the correlation ignores,
#' does not spread the map). A centre is shown in the units of its members:
#' under the correlation distances, which see only its direction, it is
#' divided by the mean of its members' standard deviations (root mean
#' squares under `"pearson"`), which puts it among them. It is projected
#' as the rows are, and the map's limits hold every point and every centre.
#'
#' Rows that the distance cannot place (under the correlation distances a
#' constant or all-zero row) are not drawn; other points in no cluster
#' (`NA`) are grey circles on the map and the last block of the heat map.
#'
#' @param x A result of [ckmeans()].
#' @param data The matrix or data frame that was clustered (the result does
#'   not keep it).
#' @param type `"points"`, `"profiles"` or `"heatmap"`, as above.
#' @param col Colours of the clusters. By default twenty colours that are
#'   easy to tell apart; when there are more clusters than colours, the
#'   colours are used again with another point shape (circle, triangle,
#'   square, diamond, ...).
#' @param main The title; by default one that names the figure.
#' @param ... Passed on to [plot()] (`"points"`, `"profiles"`) or
#'   [image()] (`"heatmap"`).
#' @returns `x`, invisibly.
#' @details The profile figure divides the device into one panel per
#'   cluster (and restores the layout when it is done). The heat map labels
#'   its columns with the column names of `data`, and its rows when there
#'   are at most 60; its colours run from blue through white to red when
#'   the shown values have both signs (under `"correlation"` always),
#'   clipped at the 0.5% and 99.5% quantiles.
#' @export
#' @examples
#' km <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4])
#' plot(km, iris[, 1:4])
#' plot(km, iris[, 1:4], type = "profiles")
#' plot(km, iris[, 1:4], type = "heatmap")
#'
#' # gene-like profiles that rise, fall or peak, at three levels each
#' set.seed(1)
#' shape <- rbind(rise = 1:8, fall = 8:1, peak = c(1, 3, 6, 8, 8, 6, 3, 1))
#' prof <- shape[rep(1:3, c(30, 20, 10)), ] + rep(c(0, 20, 40), 20) +
#'   matrix(rnorm(480), 60)
#' colnames(prof) <- paste0("t", 1:8)
#' kc <- ckmeans(prof, 3, nstart = 5, distance = "correlation")
#' plot(kc, prof)
#' plot(kc, prof, type = "heatmap")
plot.ckmeans <- function(x, data, type = c("points", "profiles", "heatmap"),
                         col = NULL, main = NULL, ...) {
  type <- match_choice(type, "type")
  if (missing(data)) stop_arg("data", "must be given: the data that was clustered")
  data <- suppressMessages(as_points(data, "data", fn = "plot")$x)
  if (nrow(data) != length(x$cluster) || ncol(data) != ncol(x$centers))
    stop_arg("data", "must be the data that was clustered (", length(x$cluster),
             " rows, ", ncol(x$centers), " columns)")
  style <- group_style(nrow(x$centers), col)
  switch(type,
    points = draw_cluster_map(x, data, style,
                              if (is.null(main)) "ckmeans clustering" else main, ...),
    profiles = draw_profiles(x, data, style,
                             if (is.null(main)) "Cluster profiles" else main, ...),
    heatmap = draw_heatmap(x, data, style,
                           if (is.null(main)) "Rows by cluster" else main, ...))
  invisible(x)
}

# The rows as `distance` sees them: under "correlation" centred and scaled
# to a standard deviation of 1, under the uncentred correlations scaled to a
# root mean square of 1, otherwise unchanged. A row the distance cannot
# place (zero spread or zero length) becomes NaN. The divisor of each row
# is kept as the attribute "scale".
display_rows <- function(m, distance) {
  p <- ncol(m)
  if (!distance %in% c("correlation", "pearson", "abspearson")) return(m)
  # the largest magnitude of each row first, so that no square overflows
  # or underflows on rows near the ends of the double range
  big <- if (p > 0L) row_largest_abs(m) else numeric(nrow(m))
  big[!is.finite(big) | big == 0] <- NaN
  m <- m / big
  if (identical(distance, "correlation")) {
    m <- m - rowMeans(m)
    s <- sqrt(rowSums(m * m) / (p - 1))
  } else {
    s <- sqrt(rowSums(m * m) / p)
  }
  s[!is.finite(s) | s == 0] <- NaN
  structure(m / s, scale = big * s)
}

# The centres beside the rows of display_rows(). The correlation distances
# see only the direction of a centre, so any positive multiple of it is the
# same centre to them; it is shown divided by the mean divisor of its
# members' rows, which puts it among them (a weighted mean of their shown
# rows) rather than at the full length of a single row. A centre without
# members (or whose members' scale overflows) is scaled as a row.
display_centres <- function(km, rows) {
  centres <- km$centers
  if (!km$distance %in% c("correlation", "pearson", "abspearson")) return(centres)
  if (identical(km$distance, "correlation")) centres <- centres - rowMeans(centres)
  own <- display_rows(km$centers, km$distance)
  scale <- attr(rows, "scale")
  for (j in seq_len(nrow(centres))) {
    s <- mean(scale[which(km$cluster == j)], na.rm = TRUE)
    own[j, ] <- if (is.finite(s) && s > 0) centres[j, ] / s else own[j, ]
  }
  attr(own, "scale") <- NULL
  own
}

display_label <- function(distance) {
  if (identical(distance, "correlation")) "standardised value (z-score of the row)"
  else if (distance %in% c("pearson", "abspearson")) "value / root mean square of the row"
  else "value"
}

# The short form of display_label(), for the heat map's key.
key_label <- function(distance) {
  if (identical(distance, "correlation")) "z-score"
  else if (distance %in% c("pearson", "abspearson")) "scaled value"
  else "value"
}

# The map of the points: principal components of the shown rows that the
# distance can place, and the centres projected the same way. Returns the
# scores of all rows (NA for rows not drawn), of the centres (NA for empty
# clusters), the share of variance of each axis and the limits that hold both.
cluster_map <- function(km, data) {
  rows <- display_rows(data, km$distance)
  centres <- display_centres(km, rows)
  placed <- stats::complete.cases(rows)
  n_axes <- min(2L, ncol(data))
  scores <- matrix(NA_real_, nrow(data), 2L)
  centre_scores <- matrix(NA_real_, nrow(centres), 2L)
  share <- c(NA_real_, NA_real_)
  if (sum(placed) >= 2L) {
    pc <- stats::prcomp(rows[placed, , drop = FALSE])
    n_axes <- min(n_axes, ncol(pc$x))
    axes <- seq_len(n_axes)
    scores[placed, axes] <- pc$x[, axes]
    ok <- stats::complete.cases(centres)
    centre_scores[ok, axes] <- sweep(centres[ok, , drop = FALSE], 2L, pc$center) %*%
      pc$rotation[, axes, drop = FALSE]
    share[axes] <- (pc$sdev^2 / sum(pc$sdev^2))[axes]
  } else if (any(placed)) {
    scores[placed, 1L] <- 0
    ok <- stats::complete.cases(centres)
    centre_scores[ok, 1L] <- 0
    n_axes <- 1L
  }
  if (n_axes == 1L) {
    # one column: the points on a line
    scores[placed, 2L] <- 0
    centre_scores[!is.na(centre_scores[, 1L]), 2L] <- 0
  }
  both <- rbind(scores, centre_scores)
  lim <- function(v) if (all(is.na(v))) c(-1, 1) else range(v, na.rm = TRUE)
  list(scores = scores, centres = centre_scores, share = share, n_axes = n_axes,
       xlim = lim(both[, 1L]), ylim = lim(both[, 2L]))
}

draw_cluster_map <- function(km, data, style, main, cex = NULL, ...) {
  map <- cluster_map(km, data)
  k <- nrow(km$centers)
  col <- style$col
  cl <- unname(km$cluster)
  drawn <- !is.na(map$scores[, 1L])
  pt_col <- ifelse(is.na(cl), no_group_colour, col[cl])
  pt_pch <- ifelse(is.na(cl), 1L, style$pch[cl])
  # smaller points once there are many, so that the clusters stay visible
  if (is.null(cex)) cex <- if (sum(drawn) > 1000L) 0.45 else if (sum(drawn) > 200L) 0.7 else 1
  space <- if (km$distance %in% c("correlation", "pearson", "abspearson"))
    sprintf(" of the rows as %s sees them", km$distance) else ""
  labs <- sprintf("PC%d (%.1f%% of the variance%s)", 1:2, 100 * map$share, c(space, ""))
  if (map$n_axes < 2L) labs[2L] <- ""
  # the legend goes in a margin of its own at the right
  ok <- stats::complete.cases(map$centres)
  legend_text <- sprintf("%d (%d)", seq_len(k), km$size)[ok]
  legend_col <- col[ok]
  legend_pch <- style$pch[ok]
  if (any(none <- is.na(cl) & drawn)) {
    legend_text <- c(legend_text, sprintf("none (%d)", sum(none)))
    legend_col <- c(legend_col, no_group_colour)
    legend_pch <- c(legend_pch, 1L)
  }
  op <- graphics::par(mar = graphics::par("mar") + c(0, 0, 0, legend_margin(legend_text)))
  on.exit(graphics::par(op))
  plot(map$scores[drawn, 1L], map$scores[drawn, 2L], col = pt_col[drawn],
       pch = pt_pch[drawn], cex = cex, xlim = map$xlim, ylim = map$ylim,
       xlab = labs[1L], ylab = labs[2L], main = main, ...)
  graphics::points(map$centres[ok, 1L], map$centres[ok, 2L], pch = 4, cex = 2.5,
                   lwd = 4, col = "black")
  graphics::points(map$centres[ok, 1L], map$centres[ok, 2L], pch = 4, cex = 2,
                   lwd = 2, col = col[ok])
  if (length(legend_text))
    graphics::legend(graphics::par("usr")[2L], graphics::par("usr")[4L],
                     legend = legend_text, col = legend_col, pch = legend_pch,
                     title = "cluster (size)", bty = "n", cex = 0.8, xpd = NA,
                     ncol = if (length(legend_text) > 20L) 2L else 1L)
}

# Lines of margin the legend needs beside the plot.
legend_margin <- function(text) {
  width <- max(graphics::strwidth(c(text, "cluster (size)"), "inches", cex = 0.8), 0)
  cols <- if (length(text) > 20L) 2 else 1
  cols * (width + 0.35) / graphics::par("csi") + 0.5
}

# Per cluster: the centre as shown and quantiles of its members at every
# column (rows q05, q25, q75, q95 of `bands`, one matrix per cluster).
cluster_profiles <- function(km, data) {
  rows <- display_rows(data, km$distance)
  centres <- display_centres(km, rows)
  probs <- c(0.05, 0.25, 0.75, 0.95)
  bands <- lapply(seq_len(nrow(centres)), function(j) {
    members <- rows[which(km$cluster == j), , drop = FALSE]
    members <- members[stats::complete.cases(members), , drop = FALSE]
    if (nrow(members) == 0L) return(matrix(NA_real_, length(probs), ncol(rows)))
    apply(members, 2L, stats::quantile, probs = probs, names = FALSE)
  })
  list(centres = centres, bands = bands)
}

draw_profiles <- function(km, data, style, main, ...) {
  prof <- cluster_profiles(km, data)
  k <- nrow(km$centers)
  p <- ncol(data)
  values <- c(unlist(prof$bands), prof$centres)
  values <- values[is.finite(values)]
  ylim <- if (length(values)) range(values) else c(-1, 1)
  labels <- colnames(data)
  if (is.null(labels)) labels <- as.character(seq_len(p))
  n_row <- max(1L, floor(sqrt(k)))
  n_col <- ceiling(k / n_row)
  op <- graphics::par(mfrow = c(n_row, n_col), oma = c(0, 0, 2.5, 0),
                      mar = c(3, 3.8, 2, 0.8), mgp = c(2.4, 0.7, 0))
  on.exit(graphics::par(op))
  at <- label_positions(p, n_col)
  # labels across the axis when they do not fit along it
  upright <- max(graphics::strwidth(labels[at], "inches", cex = 0.8)) * length(at) >
    0.8 * graphics::par("pin")[1L]
  if (upright)
    graphics::par(mar = c(1.2 + max(graphics::strwidth(labels[at], "inches", cex = 0.8)) /
                            graphics::par("csi"), 3.8, 2, 0.8))
  # the label of the values once, in the outer margin, when it is longer
  # than a panel is high (many clusters)
  ylab <- display_label(km$distance)
  outer_ylab <- graphics::strwidth(ylab, "inches") > 0.95 * graphics::par("pin")[2L]
  if (outer_ylab) graphics::par(oma = c(0, 1.5, 2.5, 0))
  for (j in seq_len(k)) {
    b <- prof$bands[[j]]
    plot(NA, xlim = c(1, p), ylim = ylim, xaxt = "n", xlab = "",
         ylab = if (!outer_ylab && (j - 1L) %% n_col == 0L) ylab else "",
         main = sprintf("cluster %d (%d rows)", j, km$size[j]), ...)
    if (km$size[j] == 0L)
      graphics::text(mean(c(1, p)), mean(ylim), "empty cluster", col = "grey40")
    graphics::axis(1, at = at, labels = labels[at], las = if (upright) 2 else 1,
                   cex.axis = if (p > 30L) 0.6 else 0.8)
    if (identical(km$distance, "correlation")) graphics::abline(h = 0, col = "grey80")
    if (all(!is.na(b))) {
      if (p == 1L) {
        graphics::segments(1, b[1L, ], 1, b[4L, ], col = band_colour(style$col[j], 0.3), lwd = 8)
        graphics::segments(1, b[2L, ], 1, b[3L, ], col = band_colour(style$col[j], 0.6), lwd = 8)
      } else {
        graphics::polygon(c(1:p, p:1), c(b[1L, ], rev(b[4L, ])),
                          col = band_colour(style$col[j], 0.25), border = NA)
        graphics::polygon(c(1:p, p:1), c(b[2L, ], rev(b[3L, ])),
                          col = band_colour(style$col[j], 0.5), border = NA)
      }
    }
    graphics::lines(seq_len(p), prof$centres[j, ], col = "black", lwd = 2.5,
                    type = if (p == 1L) "p" else "l", pch = 19)
  }
  if (outer_ylab) graphics::mtext(ylab, side = 2, outer = TRUE, line = 0.2, cex = 0.8)
  graphics::mtext(main, side = 3, outer = TRUE, line = 0.8, font = 2, cex = 1.2)
  graphics::mtext("centre (line), middle 50% and 90% of the members (bands)",
                  side = 3, outer = TRUE, line = -0.2, cex = 0.75)
}

# A colour made lighter by mixing it with white (alpha blending would
# depend on what lies beneath).
band_colour <- function(col, weight) {
  v <- grDevices::col2rgb(col) / 255
  v <- weight * v + (1 - weight)
  grDevices::rgb(v[1L], v[2L], v[3L])
}

# Which of p columns get a label: all that fit (about 60 on a full-width
# axis, fewer in narrow panels), evenly spread.
label_positions <- function(p, panels = 1L) {
  room <- max(8L, 60L %/% panels)
  if (p <= room) return(seq_len(p))
  unique(round(seq(1, p, length.out = room)))
}

# The order of the heat map's rows: by cluster, within a cluster by the
# distance to its centre (nearest first, ties in row order), the rows in no
# cluster last.
heatmap_order <- function(km, data) {
  cl <- km$cluster
  own <- rep(NA_real_, length(cl))
  inside <- which(!is.na(cl))
  if (length(inside)) {
    d <- stats::predict(km, data[inside, , drop = FALSE], type = "distances")
    own[inside] <- d[cbind(seq_along(inside), cl[inside])]
  }
  order(cl, own, seq_along(cl), na.last = TRUE)
}

draw_heatmap <- function(km, data, style, main, ...) {
  ord <- heatmap_order(km, data)
  shown <- display_rows(data, km$distance)[ord, , drop = FALSE]
  cl <- unname(km$cluster)[ord]
  n <- nrow(shown)
  p <- ncol(shown)
  key <- heat_colours(shown, km$distance)
  z <- pmin(pmax(shown, key$breaks[1L]), key$breaks[length(key$breaks)])
  col_labels <- colnames(data)
  if (is.null(col_labels)) col_labels <- as.character(seq_len(p))
  row_labels <- if (n <= 60L) rownames(data)[ord]
  long <- max(graphics::strwidth(col_labels, "inches", cex = 0.7), 0)
  # room at the right for the row labels, then the colour key
  labels_in <- max(graphics::strwidth(row_labels, "inches", cex = 0.6), 0)
  op <- graphics::par(mar = c(min(10, 1.5 + long / graphics::par("csi")), 5.5,
                              3, 6 + labels_in / graphics::par("csi")))
  on.exit(graphics::par(op))
  # top row of the picture is the first row of the order
  graphics::image(seq_len(p), seq_len(n), t(z[rev(seq_len(n)), , drop = FALSE]),
                  col = key$col, breaks = key$breaks, axes = FALSE, xlab = "",
                  ylab = "", main = main, useRaster = n * p > 1e4, ...)
  at <- label_positions(p)
  graphics::axis(1, at = at, labels = col_labels[at], las = 2, tick = FALSE,
                 cex.axis = if (p > 30L) 0.6 else 0.8, line = -0.6)
  if (!is.null(row_labels))
    graphics::axis(4, at = rev(seq_len(n)), labels = row_labels, las = 1,
                   tick = FALSE, cex.axis = 0.6, line = -0.6)
  # cluster blocks: a coloured bar at the left, lines between blocks
  block <- rle(ifelse(is.na(cl), 0L, cl))
  ends <- cumsum(block$lengths)
  starts <- ends - block$lengths
  top <- n + 0.5 - starts
  bottom <- n + 0.5 - ends
  usr <- graphics::par("usr")
  bar <- diff(usr[1:2]) * 0.025
  bar_col <- ifelse(block$values == 0L, no_group_colour, style$col[pmax(block$values, 1L)])
  graphics::rect(usr[1L] - 2.2 * bar, bottom, usr[1L] - 0.6 * bar, top,
                 col = bar_col, border = "white", xpd = NA)
  # a label for every block that leaves room for it after the last one
  # labelled (small clusters beside each other would overprint)
  mid <- (top + bottom) / 2
  room <- graphics::strheight("1", cex = 0.8) * 1.1
  labelled <- logical(length(mid))
  last <- Inf
  for (b in seq_along(mid)) if (last - mid[b] >= room) {
    labelled[b] <- TRUE
    last <- mid[b]
  }
  graphics::text(usr[1L] - 2.6 * bar, mid[labelled],
                 ifelse(block$values == 0L, "NA", block$values)[labelled], adj = 1,
                 cex = 0.8, xpd = NA)
  if (length(ends) > 1L)
    graphics::segments(usr[1L], bottom[-length(bottom)], usr[2L],
                       bottom[-length(bottom)], col = "black", lwd = 1.2)
  graphics::box()
  graphics::mtext("cluster", side = 2, line = 3.8, cex = 0.9)
  draw_colour_key(key, key_label(km$distance), labels_in)
}

# Colours and breaks of the heat map: blue-white-red around 0 when the
# values have both signs, otherwise a sequential scale; clipped at the
# 0.5% and 99.5% quantiles so that a few extreme values do not wash it out.
heat_colours <- function(v, distance) {
  v <- v[is.finite(v)]
  if (!length(v)) v <- c(-1, 1)
  q <- stats::quantile(v, c(0.005, 0.995), names = FALSE)
  if (identical(distance, "correlation") || (q[1L] < 0 && q[2L] > 0)) {
    m <- max(abs(q))
    if (m == 0) m <- 1
    list(col = grDevices::hcl.colors(101L, "Blue-Red 3"),
         breaks = seq(-m, m, length.out = 102L))
  } else {
    if (q[1L] == q[2L]) q <- q + c(-0.5, 0.5)
    list(col = grDevices::hcl.colors(101L, "YlGnBu", rev = TRUE),
         breaks = seq(q[1L], q[2L], length.out = 102L))
  }
}

# A vertical colour key in the right margin of the current plot, `skip`
# inches beyond its right edge.
draw_colour_key <- function(key, label, skip = 0) {
  usr <- graphics::par("usr")
  dx <- diff(usr[1:2])
  x0 <- usr[2L] + dx * 0.03 + skip * dx / graphics::par("pin")[1L]
  x1 <- x0 + dx * 0.03
  b <- key$breaks
  y <- usr[3L] + (b - b[1L]) / (b[length(b)] - b[1L]) * diff(usr[3:4]) * 0.6 +
    diff(usr[3:4]) * 0.2
  m <- length(key$col)
  graphics::rect(x0, y[-(m + 1L)], x1, y[-1L], col = key$col, border = NA, xpd = NA)
  graphics::rect(x0, y[1L], x1, y[m + 1L], border = "grey30", xpd = NA)
  ticks <- pretty(b)
  ticks <- ticks[ticks >= b[1L] & ticks <= b[length(b)]]
  ty <- usr[3L] + (ticks - b[1L]) / (b[length(b)] - b[1L]) * diff(usr[3:4]) * 0.6 +
    diff(usr[3:4]) * 0.2
  graphics::segments(x1, ty, x1 + dx * 0.008, ty, xpd = NA)
  graphics::text(x1 + dx * 0.012, ty, format(ticks), adj = 0, cex = 0.7, xpd = NA)
  graphics::text(x0, y[m + 1L] + diff(usr[3:4]) * 0.04, label, adj = 0,
                 cex = 0.7, xpd = NA)
}
