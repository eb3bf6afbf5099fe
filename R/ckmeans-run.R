# The machinery behind ckmeans(): planning the starts (the random numbers
# are drawn here, in the calling session), seeding and running every start
# in this session or in workers, and reporting progress.

# Every run of ckmeans(): from the given centres (a matrix) or, with
# centres NULL, from nstart starts of k centres drawn by init. A list of the
# native results, one per start, in the order of the starts. trace: FALSE,
# TRUE or a number (progress on when positive).
kmeans_runs <- function(x, centers, k, nstart, init, iter.max, code, cl,
                        trace = FALSE) {
  if (is.null(centers)) check_nstart(nstart, x, k)
  progress <- new_progress(if (is.null(centers)) nstart else 1L, trace)
  if (!is.null(centers) && is.null(progress) && worker_count(cl) == 1L) {
    # one run from given centres, nothing to report: straight to the passes
    z <- run_passes(centers, x, iter.max, code)
    if (z$cycle == 0L) return(list(z))
    runs <- list(z)
  } else {
    tasks <- if (is.null(centers)) plan_starts(x, k, nstart, init)
             else list(list(centres = centers))
    runs <- run_tasks(tasks, x, k, iter.max, code, cl, progress)
    if (!is.null(progress)) progress$done()
  }
  if (length(runs) == 1L) {
    if (isTRUE(runs[[1L]]$short)) too_few_distinct(x, k)
    if (runs[[1L]]$cycle == 0L) return(runs)
  }
  if (any(vapply(runs, function(r) isTRUE(r$short), logical(1))))
    too_few_distinct(x, k)
  cycling <- vapply(runs, function(r) r$cycle, integer(1)) > 0L
  if (any(cycling))
    warning(sprintf(ngettext(sum(cycling),
      "ckmeans(): the passes of %s came back to an assignment they had left: they cycle and can never settle, whatever 'iter.max' is; give other 'centers' (or 'nstart' > 1) or a distance whose passes settle, such as distance = \"euclidean\"",
      "ckmeans(): the passes of %s came back to assignments they had left: they cycle and can never settle, whatever 'iter.max' is; give other 'centers' (or 'nstart' > 1) or a distance whose passes settle, such as distance = \"euclidean\""),
      if (length(runs) == 1L) "the run" else
        paste0(ngettext(sum(cycling), "start ", "starts "),
               paste(which(cycling), collapse = ", "))),
      call. = FALSE, domain = NA)
  runs
}

# nstart starts hold their draws and their results (the labels, centres
# and sums of every start) until the best is chosen: an error naming nstart
# when that is more than the memory this machine has free, before anything
# is drawn or allocated.
check_nstart <- function(nstart, x, k) {
  per_start <- 4 * as.double(nrow(x)) + 8 * as.double(k) * (ncol(x) + 3) + 1024
  need <- nstart * per_start
  free <- free_memory()
  if (need > free)
    stop_arg("nstart", sprintf(paste(
      "(%s) asks for %s to hold the starts and their results, more than this",
      "machine has free (%s): use at most %s starts"),
      format(nstart), format_bytes(need), format_bytes(free),
      format(max(1, floor(free / per_start)), big.mark = ",")))
  invisible()
}

# Bytes of memory free for this session: what the system reports as
# available (Linux), else 2^31 times 8 bytes, the most one R vector holds.
free_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo", n = 5L, warn = FALSE),
                   error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  kb <- if (length(line)) suppressWarnings(as.double(gsub("[^0-9]", "", line[1L]))) else NA
  if (is.finite(kb) && kb > 0) kb * 1024 else 2^31 * 8
}

format_bytes <- function(b) {
  if (b >= 2^30) sprintf("%.1f GB", b / 2^30) else sprintf("%.0f MB", b / 2^20)
}

# The number of workers that cl asks for (1 for NULL).
worker_count <- function(cl) {
  if (is.null(cl)) 1L else if (inherits(cl, "cluster")) length(cl) else as.integer(cl)
}

too_few_distinct <- function(x, k) {
  stop_arg("centers", "(the number of clusters, ", k,
           ") is more than the number of distinct rows of 'x' (",
           length(distinct_rows(x)), ")")
}

# ---- the starts ---------------------------------------------------------

# What every start needs, drawn in this session before any run so that
# where the runs happen cannot change the result: for init = "random" the
# centres themselves (the draws of stats::kmeans), for "kmeans++" the first
# row and the k - 1 uniform numbers that the seeding consumes.
plan_starts <- function(x, k, nstart, init) {
  n <- nrow(x)
  if (init == "random") {
    if (nstart == 1L) {
      centres <- x[sample.int(n, k), , drop = FALSE]
      if (!anyDuplicated(centres)) return(list(list(centres = centres)))
    }
    keep <- distinct_rows(x)
    m <- length(keep)
    if (m < k) too_few_distinct(x, k)
    lapply(seq_len(nstart), function(i)
      list(centres = x[keep[sample.int(m, k)], , drop = FALSE]))
  } else {
    lapply(seq_len(nstart), function(i)
      list(first = sample.int(n, 1L), u = stats::runif(k - 1L)))
  }
}

# The starting centres of a task, or NULL when k-means++ ran out of rows
# that differ from the ones taken.
start_centres <- function(task, x, k, code) {
  if (!is.null(task$centres)) return(task$centres)
  taken <- seed_plus_plus(x, k, code, task$first, task$u)
  if (anyNA(taken)) NULL else x[taken, , drop = FALSE]
}

# The rows that unique(x) keeps, in order, found without pasting every
# row into a string. unique() compares rows by their 15-digit text, so
# rows may count as copies without being equal; but two rows can only be
# copies when their first values are within a few units of the 15th digit,
# so the text is formed for those rows alone (none, for continuous data).
distinct_rows <- function(x) {
  n <- nrow(x)
  if (n < 2L) return(seq_len(n))
  if (ncol(x) == 1L) return(which(!duplicated(x[, 1L])))
  v <- x[, 1L]
  o <- order(v, method = "radix")
  s <- v[o]
  # sorted, so the gaps are >= 0; a first test against the sum of the two
  # magnitudes (never below the larger one) leaves few pairs for the exact
  # test against the larger
  gap <- s[-1L] - s[-n]
  a <- abs(s)
  close <- gap <= 1e-12 * (a[-1L] + a[-n])
  if (!any(close)) return(seq_len(n))
  i <- which(close)
  close[i] <- gap[i] <= 1e-12 * pmax(a[i + 1L], a[i])
  if (!any(close)) return(seq_len(n))
  near <- sort(o[c(close, FALSE) | c(FALSE, close)])
  copy <- logical(n)
  copy[near] <- duplicated(x[near, , drop = FALSE])
  which(!copy)
}

# k-means++ seeding: k row indices, the first one `first`, each further one
# drawn with probability proportional to its distance (under the metric
# code) to the nearest row taken so far, by the uniform numbers u: the
# first row whose running sum of weights exceeds u * (sum of weights).
# Rows equal to a taken row never weigh anything; when no row weighs
# anything (whole-number distances may all be 0) the next is drawn evenly
# among the rows that equal no taken row. NA in place of the indices when
# there are no such rows left.
seed_plus_plus <- function(x, k, code, first = sample.int(nrow(x), 1L),
                           u = stats::runif(k - 1L)) {
  n <- nrow(x)
  taken <- integer(k)
  taken[1L] <- first
  if (k < 2L) return(taken)
  centre <- NULL
  rows <- NULL
  if (code == 2L) {
    centre <- colMeans(x)
    # the rows' sums of squares about the column means
    rows <- add_columns(function(l) {
      v <- x[, l] - centre[l]
      v * v
    }, ncol(x))
  } else if (code == 1L || code == 4L) {
    rows <- sqrt(row_sum_squares(x))
  }
  nearest <- NULL
  # x is finite, so the products need not be scanned for NaN first
  op <- options(matprod = "blas")
  on.exit(options(op))
  rows_max <- if (!is.null(rows)) max(rows)
  hit <- NULL
  hit_upto <- 0L
  for (j in 2:k) {
    d <- row_distances(x, x[taken[j - 1L], ], code, rows, centre, rows_max)
    if (is.null(nearest)) {
      nearest <- d
      # pmin(nearest, d, na.rm = TRUE), in place, for the few rows that move
      # (a NaN distance never moves a row, a NaN nearest always does)
      na_rows <- which(is.na(nearest))
    } else {
      moved <- which(d < nearest)
      if (length(na_rows)) {
        moved <- sort.int(c(moved, na_rows[!is.na(d[na_rows])]))
        na_rows <- na_rows[is.na(d[na_rows])]
      }
      nearest[moved] <- d[moved]
    }
    nearest[taken[j - 1L]] <- 0
    cs <- cumsum(nearest)
    if (!is.finite(cs[n])) {  # rows at an infinite distance weigh nothing
      w <- nearest
      w[!is.finite(w)] <- 0
      cs <- cumsum(w)
    }
    if (cs[n] > 0) {
      taken[j] <- first_above(cs, u[j - 1L] * cs[n])
    } else {
      # the rows equal to a taken row, extended by the rows taken since the
      # last time (not formed again for every taken row at every seed)
      if (j - 1L > hit_upto) {
        more <- rows_equal_any(x, taken[(hit_upto + 1L):(j - 1L)])
        hit <- if (is.null(hit)) more else hit | more
        hit_upto <- j - 1L
      }
      fresh <- which(!hit)
      if (!length(fresh)) return(rep(NA_integer_, k))
      taken[j] <- fresh[max(1L, ceiling(u[j - 1L] * length(fresh)))]
    }
  }
  taken
}

# The first index i of the non-decreasing cs with cs[i] > target, by halving
# (cs[length(cs)] > target).
first_above <- function(cs, target) {
  lo <- 0L
  hi <- length(cs)
  while (hi - lo > 1L) {
    mid <- (lo + hi) %/% 2L
    if (cs[mid] > target) hi <- mid else lo <- mid
  }
  hi
}

rows_equal_any <- function(x, idx) {
  hit <- logical(nrow(x))
  for (i in idx) {
    same <- x[, 1L] == x[i, 1L]
    for (l in seq_len(ncol(x))[-1L]) same <- same & x[, l] == x[i, l]
    hit <- hit | same
  }
  hit
}


# The distance from every row of x to the point y under the metric code, as
# a weight for the seeding, in one read of x. rows: the rows' sums of
# squares about `centre` (code 2) or the roots of their sums of squares
# (codes 1 and 4). Under code 2 the squared distance is
# |x - c|^2 - 2 (x - c).(y - c) + |y - c|^2 about c = `centre` (the column
# means), whose rounding stays small against the distances for data far
# from zero, with the product taken as x.(y - c) - c.(y - c) so that x is
# read once and not copied. Differences below a few rounding errors count
# as 0, so that a copy of y, whose distance can round to just above 0,
# weighs nothing.
row_distances <- function(x, y, code, rows, centre = NULL, rows_max = NULL) {
  if (code == 2L) {
    u <- y - centre
    uu <- sum(u * u)
    cu <- sum(centre * u)
    d <- rows - 2 * drop(x %*% u) + (2 * cu + uu)
    eps16 <- 16 * .Machine$double.eps
    if (is.null(rows_max)) {
      d[d < eps16 * (rows + uu + abs(cu))] <- 0
      return(d)
    }
    # Each rounded step of the bound is monotone in rows, so no row's bound
    # exceeds the one formed from the largest rows: only the rows below that
    # are tested against their own.
    low <- which(d < eps16 * (rows_max + uu + abs(cu)))
    low <- low[d[low] < eps16 * (rows[low] + uu + abs(cu))]
    d[low] <- 0
    return(d)
  }
  if (code == 1L || code == 4L) {
    d <- 1 - drop(x %*% y) / (rows * sqrt(sum(y * y)))
    if (code == 4L) return(abs(trunc(d)))
    d[d < 8 * .Machine$double.eps] <- 0
    return(d)
  }
  add_columns(function(l) abs(trunc(x[, l] - y[l])), length(y))
}

# ---- the runs -----------------------------------------------------------

# Each task seeded (when it is a k-means++ start) and run, in this session
# or in workers: with fewer starts than half the workers (one start
# included), the passes of each start split by rows over the workers; with
# more, the starts spread over the workers, one worker each. A worker that
# fails or dies is an error naming the start.
run_tasks <- function(tasks, x, k, iter.max, code, cl, progress) {
  workers <- worker_count(cl)
  by_rows <- workers > 1L && length(tasks) < max(2, workers / 2) &&
    nrow(x) >= 2L * workers && worth_splitting(x, k, iter.max, code, workers)
  if (by_rows)
    return(split_tasks(tasks, x, k, iter.max, code, cl, progress))
  if (length(tasks) < 2L) workers <- 1L
  if (workers == 1L) {
    runs <- vector("list", length(tasks))
    for (i in seq_along(tasks)) {
      if (!is.null(progress)) progress$start(i)
      runs[[i]] <- run_task(tasks[[i]], x, k, iter.max, code, progress)
    }
    return(runs)
  }
  if (!is.null(progress)) progress$workers(workers)
  runs <- if (inherits(cl, "cluster") || .Platform$OS.type == "windows") {
    # x goes to every worker once, then the starts as the workers free up
    pool <- open_pool(cl, x)
    # after an interrupt or an error the workers may still be busy: the
    # pool is left without waiting for them (the next call reads past
    # their replies)
    on.exit(close_pool(pool, wait = FALSE))
    out <- pool_tasks(pool, "start", lapply(tasks, function(task)
      list(task = task, k = k, iter.max = iter.max, code = code)))
    close_pool(pool)
    on.exit()
    out
  } else {
    # A child that dies leaves NULL in its place, with a warning that the
    # error below replaces.
    suppressWarnings(parallel::mclapply(tasks, run_task_safely, data = x, k = k,
                                        iter.max = iter.max, code = code,
                                        mc.cores = workers, mc.set.seed = FALSE))
  }
  check_runs(runs, length(tasks), dim(x), k)
}

# The runs that came back from workers, each checked against the call: a
# run, with a label for every row of x and k centres of its columns.
check_runs <- function(runs, n_tasks, shape, k) {
  for (i in seq_along(runs)) {
    r <- runs[[i]]
    why <- if (is.null(r))
      "its worker returned nothing (it was killed, for example for lack of memory)"
    else if (inherits(r, "try-error"))
      conditionMessage(attr(r, "condition"))
    else if (inherits(r, "olvara_failed_start"))
      r$message
    else if (!is.list(r) || is.null(r$labels) && !isTRUE(r$short))
      "its worker returned something other than a run"
    else if (!isTRUE(r$short) &&
             (length(r$labels) != shape[1L] || length(r$centres) != k * shape[2L] ||
              length(r$sizes) != k))
      sprintf("its worker returned a run of %d labels and %d centre values, not %d and %d x %d (the run of another call?)",
              length(r$labels), length(r$centres), shape[1L], k, shape[2L])
    if (!is.null(why))
      stop(sprintf("start %d of %d failed: %s", i, n_tasks, why),
           call. = FALSE)
    runs[[i]] <- unpack_labels(r)
  }
  runs
}

# Whether the passes gain from being split over the workers: a pass of
# more than about 20 ms on one core that the split makes at least 40%
# shorter, counting the start of the workers (about 0.1 s, and a copy of x
# into their blocks) against the first few passes. Besides its share of the
# pass, every worker copies its rows for the library and runs its centre
# update and sums on them (some 7 ns an element in all, measured on a busy
# host), and the session forms the centres from all the labels (some 3 ns
# an element): with few clusters that is most of a pass.
worth_splitting <- function(x, k, iter.max, code, workers) {
  units <- nrow(x) * (ncol(x) * as.double(k) + 8)
  calibrate(x, x[seq_len(k), , drop = FALSE], code, units)
  one <- units * pass_speed$per_unit[code]
  elements <- as.double(nrow(x)) * ncol(x)
  passes <- min(iter.max, 5)
  split <- one / workers + elements * (7e-9 / workers + 3e-9) +
    (0.1 + elements * 1e-9) / passes
  iter.max >= 1L && one > 0.02 && split < 0.6 * one
}

# The starts one after another, the passes of each split by rows over the
# workers, which receive their rows of x once for all the starts.
split_tasks <- function(tasks, x, k, iter.max, code, cl, progress) {
  w <- min(worker_count(cl), nrow(x))
  if (inherits(cl, "cluster")) cl <- cl[seq_len(w)] else cl <- w
  rows <- parallel::splitIndices(nrow(x), w)
  pool <- open_pool(cl, x, rows)
  on.exit(close_pool(pool, wait = FALSE))
  if (!is.null(progress)) progress$workers(w, by_rows = TRUE)
  assign_all <- function(centres) {
    parts <- pool_request(pool, "labels",
                          rep(list(list(centres = centres, code = code)), w))
    for (i in seq_len(w)) {
      lab <- parts[[i]]
      if (length(lab) != length(rows[[i]]))
        stop(sprintf("worker %d returned %d labels for its %d rows", i,
                     length(lab), length(rows[[i]])), call. = FALSE)
      if (is.raw(lab)) parts[[i]] <- as.integer(lab) - 1L
    }
    unlist(parts, use.names = FALSE)
  }
  runs <- vector("list", length(tasks))
  for (i in seq_along(tasks)) {
    if (!is.null(progress)) progress$start(i)
    centres <- start_centres(tasks[[i]], x, k, code)
    runs[[i]] <- if (is.null(centres)) list(short = TRUE, cycle = 0L)
                 else split_passes(centres, x, iter.max, code, assign_all, progress, pool)
  }
  close_pool(pool)
  on.exit()
  runs
}

# (data, not x: parLapply() hands x to clusterApply().)
run_task_safely <- function(task, data, k, iter.max, code) {
  tryCatch({
    z <- run_task(task, data, k, iter.max, code)
    # the objective of the run, formed here in the worker rather than one
    # start after another in the session
    if (code != 2L && !is.null(z$labels)) z$withindist <- run_withindist(z, data, code)
    pack_labels(z, k)
  }, error = function(e) structure(list(message = conditionMessage(e)),
                                   class = "olvara_failed_start"))
}

# A worker's labels travel back to the session as one byte each (label + 1,
# so -1 becomes 0) when k allows: a quarter of the bytes to serialise.
pack_labels <- function(z, k) {
  if (k <= 254L && is.integer(z$labels)) z$labels <- as.raw(z$labels + 1L)
  z
}

unpack_labels <- function(z) {
  if (is.raw(z$labels)) z$labels <- as.integer(z$labels) - 1L
  z
}

run_task <- function(task, x, k, iter.max, code, progress = NULL) {
  centres <- start_centres(task, x, k, code)
  if (is.null(centres)) return(list(short = TRUE, cycle = 0L))
  run_passes(centres, x, iter.max, code, progress = progress)
}

# Seconds per unit of work of a pass (a term, point x coordinate x centre,
# and 8 per point for its label and its share of the centre update), by
# metric code, as last measured in this session; until then a slow guess,
# so that a first slice is short rather than long.
pass_speed <- new.env(parent = emptyenv())
pass_speed$per_unit <- rep(1e-9, 4L)
pass_speed$measured <- rep(FALSE, 4L)

# Seconds of passes in one .C call: R sees an interrupt or a time limit
# only between calls. Every call copies x, which takes about a nanosecond a
# byte; so that the copies cost no more than about 5%, data of more than
# 25 MB take longer slices (20 copies' time).
slice_seconds <- 0.5

slice_budget <- function(x) max(slice_seconds, 20 * 8e-9 * length(x))

# One .C call of ckmeans_c: m passes at most from centres, the outputs
# without the copy of x.
native_passes <- function(x, centres, m, code) {
  k <- nrow(centres)
  .C("ckmeans_c", data = x, n_points = nrow(x), n_dims = ncol(x),
     centres = centres, n_clusters = k, labels = integer(nrow(x)),
     max_iter = m, sizes = integer(k), within_ss = double(k),
     metric = code, NAOK = TRUE, PACKAGE = "Olvara")[
       c("labels", "centres", "sizes", "within_ss", "max_iter")]
}

# The passes of one start, in slices of passes (several .C calls, each from
# the centres the last one left) short enough for an interrupt to be seen
# within about a second, with the results that one call with limit
# iter.max gives to the bit: the same labels, centres, sizes, within_ss
# and pass count.
#
# A slice begins with every label at -1, so its first pass always counts
# as a change. When that pass finds the labels that the last slice ended
# with, the centres it then recomputes are the ones it started from, its
# second pass changes nothing, and it reports 2: one call would have stopped
# a pass earlier, with the same outputs. A slice that ends with the labels
# of an earlier slice's end has come back to the same state (centres follow
# from labels), so the passes cycle; the passes that the cycle repeats are
# skipped. `slice` fixes the passes per slice (tests).
run_passes <- function(centres, x, iter.max, code, progress = NULL,
                       slice = NULL) {
  n <- nrow(x)
  units <- n * (ncol(x) * as.double(nrow(centres)) + 8)
  if (is.null(slice)) calibrate(x, centres, code, units)
  guess <- iter.max * units * pass_speed$per_unit[code]
  # A call that should take no more than 1.5 slices runs in one; one that
  # should take under a few milliseconds is not even timed.
  # A single pass longer than a slice: by blocks of rows, so that R sees an
  # interrupt between blocks.
  if (is.null(slice) && units * pass_speed$per_unit[code] > 1.5 * slice_seconds &&
      iter.max >= 1L)
    return(split_passes(centres, x, iter.max, code,
                        local_assigner(x, nrow(centres), code), progress))
  if (is.null(slice) && guess <= 1.5 * slice_budget(x)) {
    if (guess < 0.002) {
      z <- native_passes(x, centres, iter.max, code)
    } else {
      t0 <- proc.time()[[3L]]
      z <- native_passes(x, centres, iter.max, code)
      learn_speed(proc.time()[[3L]] - t0, min(z$max_iter, iter.max), units, code)
    }
    z$cycle <- 0L
    return(z)
  }
  sliced_passes(centres, x, iter.max, code, progress, slice, units)
}

# Before the first long run under a metric code, one pass over the first
# rows measures the speed of this machine, so that the plan of the run
# (one call, slices of passes, blocks of rows, workers) rests on it.
calibrate <- function(x, centres, code, units) {
  if (pass_speed$measured[code] ||
      units * pass_speed$per_unit[code] < 0.05) return(invisible())
  k <- nrow(centres)
  rows <- max(1, min(nrow(x), ceiling(2e7 / (ncol(x) * as.double(k) + 8))))
  block <- x[seq_len(rows), , drop = FALSE]
  t0 <- proc.time()[[3L]]
  reps <- 0L
  repeat {
    block_labels(block, centres, code)
    reps <- reps + 1L
    elapsed <- proc.time()[[3L]] - t0
    if (elapsed > 0.01 || reps >= 20L) break
  }
  if (elapsed > 0)
    pass_speed$per_unit[code] <- elapsed / (reps * rows * (ncol(x) * as.double(k) + 8))
  pass_speed$measured[code] <- TRUE
  invisible()
}

learn_speed <- function(elapsed, passes, units, code) {
  if (elapsed > 0.01) {
    pass_speed$per_unit[code] <- elapsed / (passes * units)
    pass_speed$measured[code] <- TRUE
  }
}

sliced_passes <- function(centres, x, iter.max, code, progress, slice, units) {
  n <- nrow(x)
  k <- nrow(centres)
  # the speed of this run's passes once a slice has measured it; until then
  # the last one measured in the session, perhaps on other data, so the
  # first slice is a quarter of the others
  own <- NA_real_
  passes_for <- function(budget) {
    if (!is.null(slice)) return(as.integer(slice))
    speed <- if (is.na(own)) pass_speed$per_unit[code] else own
    as.integer(max(1, min(iter.max, floor(budget / (units * speed)))))
  }
  budget <- slice_budget(x)
  m <- passes_for(budget / 4)
  done <- 0L
  prev <- NULL
  ends <- list()
  keep_ends <- as.integer(min(32, max(2, 2^22 %/% n)))  # labels kept: 16 MB at most
  skipped <- FALSE
  cycle <- 0L
  repeat {
    m <- min(m, iter.max - done)
    t0 <- proc.time()[[3L]]
    z <- native_passes(x, centres, m, code)
    elapsed <- proc.time()[[3L]] - t0
    learn_speed(elapsed, min(z$max_iter, m), units, code)
    if (elapsed > 0.01) own <- elapsed / (min(z$max_iter, m) * units)
    if (!is.null(prev) && z$max_iter == 2L && identical(z$labels, prev)) {
      z$max_iter <- done + 1L
      break
    }
    if (z$max_iter <= m) {
      z$max_iter <- done + z$max_iter
      break
    }
    done <- done + m
    if (done >= iter.max) {
      z$max_iter <- iter.max + 1L
      break
    }
    if (!is.null(progress)) progress$passes(done)
    Sys.sleep(0)  # let R act on an interrupt or a time limit
    if (!skipped) {
      for (e in ends) if (identical(e$labels, z$labels)) {
        # The state repeats every done - e$done passes from here on.
        cycle <- done - e$done
        done <- done + ((iter.max - done) %/% cycle) * cycle
        skipped <- TRUE
        break
      }
      if (done >= iter.max) {
        z$max_iter <- iter.max + 1L
        break
      }
      ends <- c(utils::tail(ends, keep_ends - 1L),
                list(list(done = done, labels = z$labels)))
    }
    prev <- z$labels
    centres <- matrix(z$centres, k)
    m <- passes_for(budget)
  }
  z$cycle <- cycle
  z
}

# ---- progress -----------------------------------------------------------

# Progress over starts and passes on one line of the console: with trace
# TRUE or positive, or in an interactive session once a call has run for
# more than two seconds; NULL when there is none to give. done() ends the
# line (a trace keeps it, an automatic one is wiped). Where the messages go
# to no terminal (a log file, a batch run), a trace writes plain lines
# instead, at most one a second besides the first and the last, with no
# carriage returns to redraw them.
new_progress <- function(n_starts, trace) {
  on <- isTRUE(trace) || is.numeric(trace) && length(trace) == 1L &&
    !is.na(trace) && trace > 0
  auto <- !on && interactive()
  if (!on && !auto) return(NULL)
  plain <- on && plain_progress()
  t0 <- proc.time()[["elapsed"]]
  last <- -Inf
  start <- 0L
  shown <- FALSE
  width <- 0L
  show <- function(text, always = FALSE) {
    now <- proc.time()[["elapsed"]]
    if (!on && !(auto && now - t0 > 2)) return()
    if (plain) {
      if (!always && now - last < 1) return()
      last <<- now
      shown <<- TRUE
      message(text)
      return()
    }
    pad <- max(0L, width - nchar(text))
    width <<- nchar(text)
    shown <<- TRUE
    message("\r", text, strrep(" ", pad), appendLF = FALSE)
  }
  starts_text <- function()
    if (n_starts > 1L) sprintf("start %d of %d", start, n_starts) else "one start"
  list(
    start = function(i) {
      start <<- i
      show(sprintf("ckmeans: %s", starts_text()), always = i == 1L)
    },
    passes = function(done) {
      show(sprintf(ngettext(done, "ckmeans: %s, %d pass", "ckmeans: %s, %d passes"), starts_text(), done))
    },
    workers = function(w, by_rows = FALSE) {
      show(if (by_rows)
             sprintf("ckmeans: the passes split by rows over %d workers", w)
           else sprintf("ckmeans: %d starts on %d workers", n_starts, w),
           always = TRUE)
    },
    done = function() {
      if (!shown && !on) return(invisible())
      secs <- proc.time()[["elapsed"]] - t0
      if (on) show(sprintf("ckmeans: %d %s in %.1f s", n_starts,
                           if (n_starts == 1L) "start" else "starts", secs),
                   always = TRUE)
      if (plain) return(invisible())
      if (on) message("") else message("\r", strrep(" ", width), "\r", appendLF = FALSE)
      invisible()
    })
}

# Whether progress goes to no terminal: in a batch run with messages to a
# file or a pipe. The option olvara.plain_progress (TRUE or FALSE) decides
# instead when set.
plain_progress <- function() {
  opt <- getOption("olvara.plain_progress")
  if (is.logical(opt) && length(opt) == 1L && !is.na(opt)) return(opt)
  !interactive() && !isatty(stderr())
}
