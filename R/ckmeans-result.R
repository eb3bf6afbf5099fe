# The result of ckmeans() from the kept run: its components in the units of
# the data, its sums of squares, and the warnings about the fit.

# The result of the kept run z on x. withindist: its within-cluster
# distances when pick_start() has computed them already. shift: the power
# of two by which x and the centres were multiplied before the passes (see
# shift_rule()); the centres, sums and distances are brought back by the
# matching power, exactly.
make_ckmeans <- function(z, x, iter.max, distance, withindist = NULL, shift = 0L) {
  k <- length(z$sizes)
  centers <- z$centres
  dim(centers) <- c(k, length(centers) %/% k)
  dimnames(centers) <- list(seq_len(k), dimnames(x)[[2L]])
  cluster <- z$labels
  unassigned <- cluster < 0L
  cluster[unassigned] <- NA_integer_
  if (!is.null(rn <- rownames(x))) names(cluster) <- rn
  n_out <- sum(unassigned)
  totss <- total_ss(x, z)
  withinss <- z$within_ss
  if (is.null(withindist))
    withindist <- run_withindist(z, x, metric_code(distance))
  # Under the whole-number distances an empty or swollen cluster comes
  # with the reason and the remedy (never shifted: the units are the data's).
  why <- truncation_message(x, cluster, centers, z$sizes, distance)
  if (shift != 0L) {
    centers <- times_pow2(centers, -shift)
    totss <- times_pow2(totss, -2L * shift)
    withinss <- times_pow2(withinss, -2L * shift)
    withindist <- if (distance == "euclidean") withinss
                  else if (distance == "l1") times_pow2(withindist, -shift)
                  else withindist
  }
  tot.withinss <- sum(withinss)
  converged <- z$max_iter <= iter.max
  if (n_out > 0L)
    warn_unassigned(n_out, paste0(
      if (distance == "correlation") "; a constant row has no correlation" else "",
      sprintf(" (ckmeans(): rows %s of 'x'; remove them or choose another 'distance')",
              name_rows(which(unassigned), rownames(x)))))
  if (any(empty <- z$sizes == 0L))
    warning(sprintf(ngettext(sum(empty), "empty cluster %s: %s", "empty clusters %s: %s"),
                    paste(which(empty), collapse = ", "),
                    if (is.null(why))
                      paste("try a better set of initial centers (ckmeans(): other",
                            "'centers', 'nstart' > 1, or fewer clusters)")
                    else why),
            call. = FALSE, domain = NA)
  else if (!is.null(why))
    warning(sprintf("cluster %d holds all but %d of the %d points: %s",
                    which.max(z$sizes), sum(z$sizes) - max(z$sizes), sum(z$sizes), why),
            call. = FALSE, domain = NA)
  if (!converged)
    warning(sprintf(ngettext(iter.max, "did not converge in %d iteration",
                             "did not converge in %d iterations"), iter.max),
            ": ckmeans() stopped at 'iter.max'; raise 'iter.max' (the labels ",
            "were still changing)",
            call. = FALSE, domain = NA)
  fit <- list(cluster = cluster, centers = centers, totss = totss,
              withinss = withinss, tot.withinss = tot.withinss,
              betweenss = totss - tot.withinss, size = z$sizes,
              iter = min(z$max_iter, iter.max),
              ifault = if (converged) 0L else 2L,
              distance = distance, withindist = withindist,
              tot.withindist = sum(withindist), converged = converged,
              data.centers = centers)
  warn_overflow(fit)
  # (class<- rather than structure(): a tenth of the time, which counts in
  # small calls)
  class(fit) <- c("ckmeans", "kmeans")
  fit
}

# The warning about n points that no centre could take, of a fit or of
# predict(); `where` says which rows and what to do.
warn_unassigned <- function(n, where) {
  warning(sprintf(ngettext(n,
    "%d point could not be assigned to any centre (every distance was NaN or infinite); its cluster is NA",
    "%d points could not be assigned to any centre (every distance was NaN or infinite); their cluster is NA"),
    n), where, call. = FALSE, domain = NA)
}

# The clustering of data within the range of doubles is exact even where
# its sums of squares are not: those beyond the largest double are Inf (and
# a difference of two of them NaN), which the user is told.
warn_overflow <- function(fit) {
  if (is.finite(fit$betweenss) && is.finite(fit$totss) && is.finite(fit$tot.withinss))
    return(invisible())  # (finite sums of finite terms)
  over <- c(totss = is.infinite(fit$totss),
            withinss = any(is.infinite(fit$withinss)),
            tot.withinss = is.infinite(fit$tot.withinss),
            betweenss = !is.finite(fit$betweenss))
  if (!any(over)) return(invisible())
  warning(sprintf(paste(
    "%s exceed the largest double (%.3g) and are Inf or NaN: the sums of",
    "squares of values of this size overflow, though the clustering does not;",
    "for finite sums give ckmeans() 'x' divided by a power of two, for example",
    "x / 2^500"), paste(names(over)[over], collapse = ", "), .Machine$double.xmax),
    call. = FALSE, domain = NA)
}

# The sum of squares of the assigned points about their mean, from the
# fit's own sums without reading x: the within-cluster sums plus each
# cluster's size times the squared distance of its centre from the mean of
# all assigned points (the centres are the means of their points after any
# pass). It differs from kmeans()'s sum(scale(x, scale = FALSE)^2) only by
# the rounding of the centres and of the within-cluster sums, about 1e-15
# relative (more for millions of points, whose within-cluster sums carry
# more rounding). That rounding grows with the size of the mean against the
# spread: when some column's mean is large against the spread of the
# points, the sum is taken from x instead, column by column, about the
# column means as kmeans() takes them. So it is when the fit's sums are not
# finite (values near the largest double), where the sum from x is formed
# on each column scaled into range.
total_ss <- function(x, z) {
  size <- as.double(z$sizes)
  n_in <- sum(size)
  if (n_in == 0) return(0)
  centres <- z$centres
  dim(centres) <- c(length(size), length(centres) %/% length(size))
  if (any(empty <- size == 0)) {
    centres <- centres[!empty, , drop = FALSE]
    size <- size[!empty]
  }
  mean_all <- drop(size %*% centres) / n_in
  d <- centres - rep(mean_all, each = length(size))
  tss <- sum(z$within_ss) + sum(size * d * d)
  if (is.finite(tss) && all(is.finite(mean_all)) &&
      max(mean_all * mean_all) * n_in <= 16 * tss)
    return(tss)
  column_total_ss(x, z$labels > 0L)
}

# The same sum from x: per column the squares of the differences from the
# column mean, with one column in memory at a time. A column whose values
# or sums would overflow or underflow is scaled by a power of two first and
# its sum scaled back, exactly; a sum beyond the largest double is Inf.
column_total_ss <- function(x, assigned) {
  n <- nrow(x)
  rows <- if (all(assigned)) seq_len(n) else which(assigned)
  s <- 0
  for (l in seq_len(ncol(x))) {
    v <- x[rows + (l - 1) * n]
    m <- largest_abs(v)
    e <- if (m > 2^400 || m > 0 && m < 2^-400) binary_exponent(m) else 0L
    if (e != 0L) v <- times_pow2(v, -e)
    ss <- sum((v - sum(v) / length(v))^2)
    s <- s + if (e != 0L) times_pow2(ss, 2L * e) else ss
  }
  s
}

# Under the whole-number distances ("manhattan", "abspearson") many points
# lie at exactly the same distance from several centres, and the
# lowest-numbered centre takes them all. For a fit with an empty cluster or
# all but a few points in one cluster, why that happened and what to do,
# for the warning about it; NULL when the fit is not of that kind or, under
# "manhattan", when most coordinate differences to the centres are 1 or
# more (then the truncation is not what shaped the fit).
truncation_message <- function(x, cluster, centers, sizes, distance) {
  if (distance != "manhattan" && distance != "abspearson") return(NULL)
  if (length(sizes) < 2L || sum(sizes) < 2L) return(NULL)
  empty <- any(sizes == 0L)
  if (!empty && (!collapsed(sizes) || !mostly_tied(x, cluster, centers, sizes, distance)))
    return(NULL)
  if (distance == "abspearson")
    return(paste(
      "\"abspearson\" is the whole part of the \"pearson\" distance and takes only",
      "the values 0, 1 and 2, so most points lie at the same distance from several",
      "centres and the lowest-numbered one takes them; give ckmeans()",
      "distance = \"correlation\" or \"pearson\""))
  ok <- which(!is.na(cluster))
  lab <- cluster[ok]
  below <- 0
  for (l in seq_len(ncol(x)))
    below <- below + sum(abs(x[ok, l] - centers[lab, l]) < 1)
  share <- below / (length(ok) * ncol(x))
  # An empty cluster whose neighbours are mostly 1 or more apart emptied
  # for another reason.
  if (empty && share <= 0.5) return(NULL)
  sprintf(paste(
    "\"manhattan\" adds the whole parts of the coordinate differences, and",
    "%.0f%% of the differences between the points and their centres are below 1 and",
    "count as 0, so many points lie at the same distance from several centres and",
    "the lowest-numbered one takes them; rescale 'x' (for example x * 100) or give",
    "ckmeans() distance = \"l1\", the untruncated L1 distance (amap's \"manhattan\"",
    "is \"l1\")"), 100 * share)
}

# Whether one cluster holds all but at most 5% of the assigned points.
collapsed <- function(sizes) {
  n_in <- sum(sizes)
  n_in - max(sizes) <= floor(0.05 * n_in)
}

# Whether most points of the largest cluster lie exactly as far from another
# centre as from their own, so that only the lowest-numbered rule gave them
# to it (rather than a cluster that is large because the data are so).
# Measured on at most 1000 of its points, evenly spaced.
mostly_tied <- function(x, cluster, centers, sizes, distance) {
  big <- which.max(sizes)
  rows <- which(cluster == big)
  rows <- rows[unique(round(seq(1, length(rows), length.out = min(1000L, length(rows)))))]
  d <- distances_to_centres(x[rows, , drop = FALSE], centers, metric_code(distance))
  own <- d[, big]
  tied <- rowSums(d[, -big, drop = FALSE] == own, na.rm = TRUE) > 0
  mean(tied) > 0.5
}
