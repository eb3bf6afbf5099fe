# The passes of one start split by rows, over workers or (when a single
# pass is longer than an interrupt may wait) over blocks of rows in this
# session: every pass asks for the labels of all points against the same
# centres (from one .C call per block of rows), then forms the new centres
# here. The result is that of one ckmeans_c call to the bit:
# - the label of a point depends only on the point and the centres, so the
#   labels of the blocks, put side by side, are the labels of one call;
# - the library's centre sums take the points of a cluster in row order
#   from +0.0, as rowsum() does (a plain double running sum), and it divides
#   each sum by its cluster's size, 0/0 = NaN for an empty cluster, with
#   unassigned points (label -1) counted nowhere;
# - the within-cluster sums come from the library itself (within_sums()).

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

# One start's passes, by `assign_all(centres)`, which returns the labels of
# all n points. The labels, centres, sizes, within_ss and pass count of one
# ckmeans_c call with limit iter.max, and `cycle` as run_passes() gives it.
split_passes <- function(centres, x, iter.max, code, assign_all,
                         progress = NULL, pool = NULL) {
  n <- nrow(x)
  k <- nrow(centres)
  given <- centres
  labels <- rep(-1L, n)
  sizes <- integer(k)
  ends <- list()
  keep_ends <- ends_kept(n)
  skipped <- FALSE
  cycle <- 0L
  pass <- 0L
  repeat {
    pass <- pass + 1L
    from <- centres
    new <- assign_all(centres)
    if (identical(new, labels)) {
      passes <- pass
      break
    }
    labels <- new
    upd <- centre_means(x, labels, k)
    centres <- upd$centres
    sizes <- upd$sizes
    if (pass >= iter.max) {
      passes <- iter.max + 1L
      break
    }
    if (!is.null(progress)) progress$passes(pass)
    if (!skipped) {
      # The state after an update follows from the labels alone, so labels
      # that come back repeat every pass since.
      for (e in ends) if (identical(e$labels, labels)) {
        cycle <- pass - e$pass
        pass <- pass + ((iter.max - pass) %/% cycle) * cycle
        skipped <- TRUE
        break
      }
      if (pass >= iter.max) {
        passes <- iter.max + 1L
        break
      }
      if (!skipped)
        ends <- c(utils::tail(ends, keep_ends - 1L),
                  list(list(pass = pass, labels = labels)))
    }
  }
  # the centres with the attributes they came with, as .C returns them
  given[] <- centres
  list(labels = labels, centres = given, sizes = sizes,
       within_ss = within_sums(x, labels, from, code, pool), max_iter = passes,
       cycle = cycle)
}

# The centre update of the library from the labels: sizes, and each
# cluster's coordinate sums (points in row order from +0.0) divided by its
# size; NaN for an empty cluster. rowsum() reads x in place. (Summing
# blocks of columns in forked workers was slower here than this one read:
# the labels must travel to every worker.)
centre_means <- function(x, labels, k) {
  sizes <- tabulate(labels, k)
  centres <- cluster_sums(x, labels, k) / sizes
  empty <- sizes == 0L
  if (any(empty)) centres[empty, ] <- 0 / 0
  list(centres = centres, sizes = sizes)
}

# k x ncol(x): the coordinate sums of the points of each cluster, in row
# order from +0.0 (0 for an empty cluster).
cluster_sums <- function(x, labels, k) {
  out <- matrix(0, k, ncol(x))
  s <- rowsum(x, labels, reorder = TRUE)
  g <- as.integer(dimnames(s)[[1L]])
  keep <- g > 0L
  out[g[keep], ] <- s[keep, , drop = FALSE]
  out
}

# The library's within-cluster sums of squares for `labels`, found against
# the centres `from` (the labels are the nearest of those centres, the
# lowest-numbered of equal ones). One call of one pass on all of x from
# `from` finds these labels again, moves the centres to the same means and
# sums the squares as the whole call did: the same bits. That costs a pass;
# for many clusters it is cheaper to take a group of clusters at a time:
# a call on their points alone from their own centres finds the same labels
# (a point's nearest centre among all is also the nearest in the group),
# the same means (the same points in the same order) and the same sums.
# Groups of about k/64 clusters cost about 1/64 of a pass, but each group
# gathers its rows (some 20 ns an element); forked workers gather and sum
# the groups in parallel.
within_sums <- function(x, labels, from, code, pool = NULL, grouped = NULL) {
  k <- nrow(from)
  out <- double(k)
  counts <- tabulate(labels, k)
  present <- which(counts > 0L)
  if (!length(present)) return(out)
  per <- max(1L, ceiling(length(present) / 64))
  workers <- if (!is.null(pool) && pool$forked) length(pool$cl) else 1L
  speed <- pass_speed$per_unit[code]
  elements <- as.double(length(labels)) * ncol(x)
  whole <- elements * k * speed
  cost <- (elements * 2e-8 + elements * per * speed) / workers
  # (grouped = TRUE or FALSE decides instead, for tests)
  if (if (is.null(grouped)) whole <= cost else !grouped)
    return(native_passes(x, from, 1L, code)$within_ss)
  groups <- split(present, (seq_along(present) - 1L) %/% per)
  o <- order(labels, method = "radix")   # stable: rows in order in each cluster
  ends <- cumsum(counts)
  n_out <- sum(labels < 0L)  # unassigned rows sort first
  rows_of_group <- function(g) {
    idx <- o[n_out + (ends[g[1L]] - counts[g[1L]] + 1L):ends[g[length(g)]]]
    if (length(g) > 1L) sort.int(idx, method = "radix") else idx
  }
  if (workers > 1L) {
    share <- split(seq_along(groups), rep_len(seq_len(workers), length(groups)))
    jobs <- lapply(seq_len(workers), function(i) {
      gi <- share[[as.character(i)]]
      if (is.null(gi)) return(list(jobs = list(), code = code))
      list(jobs = lapply(groups[gi], function(g)
        list(rows = rows_of_group(g), centres = from[g, , drop = FALSE], g = g)),
        code = code)
    })
    parts <- pool_request(pool, "within", jobs)
    for (part in parts) for (r in part) out[r$g] <- r$within_ss
    return(out)
  }
  for (g in groups) {
    z <- native_passes(x[rows_of_group(g), , drop = FALSE], from[g, , drop = FALSE], 1L, code)
    out[g] <- z$within_ss
  }
  out
}

# ---- the labels of a pass in this session -------------------------------

# Row blocks of x for passes in this session whose single pass is longer
# than an interrupt may wait: each block one .C call of about
# slice_seconds (or of `rows` rows).
# The blocks are cut once per run, one copy of x in all.
local_assigner <- function(x, k, code, rows = NULL) {
  n <- nrow(x)
  if (is.null(rows)) {
    per_row <- (ncol(x) * as.double(k) + 8) * pass_speed$per_unit[code]
    rows <- max(1, min(n, floor(slice_seconds / per_row)))
  }
  starts <- seq(1, n, by = rows)
  blocks <- lapply(starts, function(a) {
    b <- min(n, a + rows - 1)
    x[a:b, , drop = FALSE]
  })
  function(centres) {
    out <- vector("list", length(blocks))
    for (i in seq_along(blocks)) {
      out[[i]] <- block_labels(blocks[[i]], centres, code)
      Sys.sleep(0)  # let R act on an interrupt between blocks
    }
    unlist(out, use.names = FALSE)
  }
}
