# The runs of ckmeans(): every start (planned in ckmeans-starts.R) run in
# this session or spread over workers (the passes of few starts split by
# rows, see ckmeans-split.R), what the workers return checked, and the
# errors and warnings about the runs as a whole.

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
