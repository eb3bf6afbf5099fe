# Workers for ckmeans(): a pool over a parallel cluster (one the user made,
# or forked workers made for `cl = n`) that holds the data of one call under
# the call's id. Every request carries that id and every reply is checked
# against it, so that a reply left in a connection by an interrupted call
# is recognised and read past, never taken for this call's answer.

# The data of calls, by id: in this session, for forked workers to inherit;
# in a worker, what the session sent it.
worker_store <- new.env(parent = emptyenv())
worker_store$count <- 0L

# An id for this call, unique across sessions and calls (drawn from no
# random number stream: the user's draws stay as they are).
new_call_id <- function() {
  worker_store$count <- worker_store$count + 1L
  sprintf("%s-%d-%d-%s", Sys.info()[["nodename"]], Sys.getpid(),
          worker_store$count, format(Sys.time(), "%H%M%OS6"))
}

# ---- the pool -----------------------------------------------------------

# A pool of workers for one call holding x (whole, or each worker a block
# of rows: `rows`, a list of row ranges, one per worker). cl: a number of
# workers or a cluster. close() drops the data (and stops workers it made).
open_pool <- function(cl, x, rows = NULL) {
  id <- new_call_id()
  own <- !inherits(cl, "cluster")
  if (own) {
    w <- as.integer(cl)
    # Without no-delay, every small request waits for the delayed
    # acknowledgement of the last one (40 ms on Linux), which is longer than
    # most passes.
    op <- options(socketOptions = "no-delay")
    on.exit(options(op))
    if (.Platform$OS.type == "windows") {
      cl <- parallel::makePSOCKcluster(w)
    } else {
      # forked workers inherit x from the store: nothing travels
      worker_store[[id]] <- x
      on.exit(rm(list = id, envir = worker_store), add = TRUE)
      cl <- parallel::makeForkCluster(w)
    }
  }
  pool <- list(cl = cl, id = id, own = own, rows = rows,
               forked = own && .Platform$OS.type != "windows")
  ok <- FALSE
  on.exit(if (!ok) close_pool(pool, wait = FALSE), add = TRUE)
  if (!own) check_cluster(cl)
  loads <- lapply(seq_along(cl), function(i) {
    part <- if (is.null(rows)) NULL else rows[[i]]
    if (pool$forked) list(inherit = TRUE, rows = part)
    else list(data = if (is.null(part)) x else x[part, , drop = FALSE])
  })
  shapes <- pool_request(pool, "load", loads)
  for (i in seq_along(shapes)) {
    want <- c(if (is.null(rows)) nrow(x) else length(rows[[i]]), ncol(x))
    if (!identical(as.integer(shapes[[i]]), as.integer(want)))
      stop(sprintf("worker %d of 'cl' holds data of %s, not the %d x %d this call sent it",
                   i, paste(shapes[[i]], collapse = " x "), want[1L], want[2L]),
           call. = FALSE)
  }
  ok <- TRUE
  pool
}

close_pool <- function(pool, wait = TRUE) {
  if (pool$own) {
    try(parallel::stopCluster(pool$cl), silent = TRUE)
    return(invisible())
  }
  # The workers forget this call's data; after an interrupt the replies are
  # left to be read past by the next call.
  if (wait) try(pool_request(pool, "drop", rep(list(NULL), length(pool$cl))), silent = TRUE)
  else for (i in seq_along(pool$cl)) try(send_request(pool, i, "drop", NULL), silent = TRUE)
  invisible()
}

# A cluster that can take this call: every connection open, and Olvara
# installed on every worker.
check_cluster <- function(cl) {
  if (!length(cl)) stop_arg("cl", "is a cluster without workers")
  probe <- function(id) list(olvara_id = id,
                             value = requireNamespace("Olvara", quietly = TRUE))
  environment(probe) <- baseenv()
  id <- new_call_id()
  has <- logical(length(cl))
  for (i in seq_along(cl)) {
    node <- cl[[i]]
    drain_node(node, i)
    talk_to(i, get_parallel("sendCall")(node, probe, list(id)))
  }
  for (i in seq_along(cl)) {
    node <- cl[[i]]
    if (inherits(node$con, "sockconn") &&
        !isTRUE(talk_to(i, socketSelect(list(node$con), timeout = 2))))
      message(sprintf("ckmeans: waiting for worker %d of 'cl' to finish earlier work (an interrupted call?)", i))
    repeat {
      await_reply(node, i)
      r <- talk_to(i, get_parallel("recvResult")(node))
      if (!is_stale(r, id)) break
    }
    has[i] <- isTRUE(r$value)
  }
  if (!all(has))
    stop(sprintf(paste(
      "'cl': Olvara is not installed on %s of the cluster (or cannot be",
      "loaded there): install it on every machine of the cluster, in a library",
      "the workers' R finds (see parallel::clusterEvalQ(cl, .libPaths()))"),
      if (all(!has)) "the workers" else paste("workers", paste(which(!has), collapse = ", "))),
      call. = FALSE)
  invisible()
}

get_parallel <- function(name) get(name, envir = asNamespace("parallel"))

# The code of a request, shipped with no environment of this package: it
# runs on a worker with nothing but base R and then hands over to
# worker_entry() of the worker's own Olvara.
worker_bootstrap <- function(id, what, args) {
  if (!requireNamespace("Olvara", quietly = TRUE))
    return(list(olvara_id = id, error = "Olvara is not installed on this worker"))
  get("worker_entry", envir = asNamespace("Olvara"))(id, what, args)
}

# Runs `expr`, turning a failure of the connection to worker i into an
# error that says what happened and what to do.
talk_to <- function(i, expr) {
  tryCatch(expr, error = function(e) broken_cluster(i, conditionMessage(e)))
}

broken_cluster <- function(i, why) {
  stop(sprintf(paste(
    "'cl' is broken: worker %d cannot be reached (%s); a worker was killed or",
    "the cluster was stopped. Make a new cluster with parallel::makeCluster()",
    "(and stop this one with try(parallel::stopCluster(cl)))"), i, why),
    call. = FALSE)
}

# Whether reply r belongs to another call than `id`.
is_stale <- function(r, id) {
  !(is.list(r) && identical(r$olvara_id, id))
}

# Replies already waiting in the connection of a node before this call
# sends anything: left by an interrupted call. They are read and dropped.
drain_node <- function(node, i) {
  con <- node$con
  if (!inherits(con, "sockconn")) return(invisible())
  talk_to(i, {
    while (isTRUE(socketSelect(list(con), timeout = 0))) {
      get_parallel("recvResult")(node)
    }
  })
  invisible()
}

send_request <- function(pool, i, what, args) {
  f <- worker_bootstrap
  environment(f) <- baseenv()
  talk_to(i, get_parallel("sendCall")(pool$cl[[i]], f, list(pool$id, what, args)))
}

# Waits until node i has a reply to read. R acts on an interrupt neither
# inside recvResult() nor inside socketSelect(), so a socket is watched in
# short waits with a chance for an interrupt between them: a stop asked for
# while a worker is busy (with a long start, or finishing an interrupted
# call's) takes effect within about half a second.
await_reply <- function(node, i) {
  con <- node$con
  if (!inherits(con, "sockconn")) return(invisible())
  while (!isTRUE(talk_to(i, socketSelect(list(con), timeout = 0.5)))) Sys.sleep(0)
  invisible()
}

# The reply of worker i to this call, reading past replies of other calls
# (an interrupted call's, which the worker finishes first).
recv_reply <- function(pool, i) {
  repeat {
    await_reply(pool$cl[[i]], i)
    r <- talk_to(i, get_parallel("recvResult")(pool$cl[[i]]))
    if (!is_stale(r, pool$id)) break
  }
  if (!is.null(r$error)) stop(sprintf("worker %d failed: %s", i, r$error), call. = FALSE)
  r$value
}

# One request per worker (args[[i]] to worker i), the replies in order.
pool_request <- function(pool, what, args) {
  for (i in seq_along(pool$cl)) {
    drain_node(pool$cl[[i]], i)
    send_request(pool, i, what, args[[i]])
  }
  lapply(seq_along(pool$cl), function(i) recv_reply(pool, i))
}

# Tasks spread over the workers as they become free (each worker's next
# task is sent when its last reply is in); the replies in the order of the
# tasks. on_done(j) after task j.
pool_tasks <- function(pool, what, tasks, on_done = NULL) {
  m <- length(tasks)
  out <- vector("list", m)
  w <- length(pool$cl)
  busy <- rep(NA_integer_, w)
  nxt <- 1L
  for (i in seq_len(min(w, m))) {
    drain_node(pool$cl[[i]], i)
    send_request(pool, i, what, tasks[[nxt]])
    busy[i] <- nxt
    nxt <- nxt + 1L
  }
  socks <- all(vapply(pool$cl, function(node) inherits(node$con, "sockconn"), logical(1)))
  left <- m
  while (left > 0L) {
    active <- which(!is.na(busy))
    i <- if (socks) {
      ready <- talk_to(active[1L], socketSelect(lapply(pool$cl[active], `[[`, "con"), timeout = 0.5))
      if (!any(ready)) {
        Sys.sleep(0)  # (see await_reply())
        next
      }
      active[which(ready)[1L]]
    } else active[1L]
    j <- busy[i]
    out[[j]] <- recv_reply(pool, i)
    busy[i] <- NA_integer_
    left <- left - 1L
    if (!is.null(on_done)) on_done(j)
    if (nxt <= m) {
      send_request(pool, i, what, tasks[[nxt]])
      busy[i] <- nxt
      nxt <- nxt + 1L
    }
  }
  out
}

# ---- in the worker ------------------------------------------------------

# What a worker does for a request of call `id`. Replies carry the id.
worker_entry <- function(id, what, args) {
  value <- tryCatch(switch(what,
    load = {
      # forked workers keep the whole of x as well (shared with the
      # session, not copied) for the sums that need every row
      whole <- if (isTRUE(args$inherit)) get(id, envir = worker_store)
      x <- if (is.null(whole)) args$data
           else if (is.null(args$rows)) whole else whole[args$rows, , drop = FALSE]
      assign(id, list(x = x, whole = whole), envir = worker_store)
      dim(x)
    },
    drop = {
      if (exists(id, envir = worker_store, inherits = FALSE))
        rm(list = id, envir = worker_store)
      TRUE
    },
    labels = {
      x <- worker_data(id)
      pack_labels(list(labels = block_labels(x, args$centres, args$code)),
                  nrow(args$centres))$labels
    },
    within = {
      whole <- worker_store[[id]]$whole
      lapply(args$jobs, function(j) list(g = j$g, within_ss =
        native_passes(whole[j$rows, , drop = FALSE], j$centres, 1L, args$code)$within_ss))
    },
    start = {
      x <- worker_data(id)
      run_task_safely(args$task, x, args$k, args$iter.max, args$code)
    },
    stop("unknown request ", what)),
    error = function(e) structure(list(message = conditionMessage(e)), class = "olvara_error"))
  if (inherits(value, "olvara_error"))
    return(list(olvara_id = id, error = value$message))
  list(olvara_id = id, value = value)
}

worker_data <- function(id) {
  d <- get0(id, envir = worker_store, inherits = FALSE)
  if (is.null(d)) stop("this worker holds no data for the call (it was restarted?)")
  d$x
}
