# The passes of one start in this session: one .C call of ckmeans_c, or
# several calls of slices of passes so that R sees an interrupt within
# about a second, with the bits and the pass count of one call; and the
# speed of this machine's passes by which a run is planned.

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

# How many earlier ends of n labels a run keeps to find a cycle by
# (sliced_passes(), split_passes()): 2 to 32, 16 MB of labels at most.
ends_kept <- function(n) as.integer(min(32, max(2, 2^22 %/% n)))

# One .C call of ckmeans_c: m passes at most from centres, the outputs
# without the copy of x. Every call of the library by ckmeans() and
# predict() goes through here.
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
  # A single pass longer than a slice: by blocks of rows, so that R sees an
  # interrupt between blocks.
  if (is.null(slice) && units * pass_speed$per_unit[code] > 1.5 * slice_seconds &&
      iter.max >= 1L)
    return(split_passes(centres, x, iter.max, code,
                        local_assigner(x, nrow(centres), code), progress))
  # A call that should take no more than 1.5 slices runs in one; one that
  # should take under a few milliseconds is not even timed.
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
  keep_ends <- ends_kept(n)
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

# The labels of the rows of `block` against `centres`: the first pass of a
# call of one pass (its centre update and sums are left unused).
block_labels <- function(block, centres, code) {
  native_passes(block, centres, 1L, code)$labels
}
