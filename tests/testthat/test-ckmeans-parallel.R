# The passes of one start split by rows (over workers, or over blocks of
# rows in this session) give the bits of one ckmeans_c call; starts spread
# over workers give the sequential result; clusters that were interrupted,
# stopped, broken or lack the package; workers that fail; the nstart bound.

without_cycle <- function(z) {
  z$cycle <- NULL
  z
}

# Data that separate a right split from a wrong one: unequal groups,
# whole numbers (exact ties between centres), duplicated starting centres
# (the later copy ends empty), a centre far away (empty from the first
# pass), and under "pearson" all-zero rows, which no centre can take.
split_cases <- function() {
  set.seed(71)
  n <- 203L
  g <- sample(1:4, n, replace = TRUE, prob = c(0.6, 0.25, 0.1, 0.05))
  base <- matrix(round(rnorm(n * 3, mean = g * 2, sd = 1.5)), n)
  base[sample(n, 40), 2] <- 0
  pos <- abs(base) + 0.5
  zeros <- pos
  zeros[c(1L, 50L, 51L, 203L), ] <- 0
  dup <- function(x) x[c(3L, 3L, 90L, 150L, 7L), , drop = FALSE]
  far <- function(x) rbind(x[c(10L, 120L, 60L), , drop = FALSE], 1e6)
  list(
    list(code = 2L, x = base, centres = dup(base)),
    list(code = 2L, x = base, centres = far(base)),
    list(code = 3L, x = base * 1.7, centres = dup(base * 1.7)),
    list(code = 3L, x = base * 1.7, centres = far(base * 1.7)),
    list(code = 1L, x = zeros, centres = dup(zeros[-1L, ])),
    list(code = 1L, x = zeros, centres = far(zeros[-1L, ])),
    list(code = 4L, x = base, centres = dup(base)),
    list(code = 4L, x = zeros - 1, centres = far(zeros - 1))
  )
}

test_that("passes split over 1, 2, 3 and 8 workers give the bits of one call", {
  skip_on_os("windows")  # forked workers
  for (cs in split_cases()) {
    for (iter in c(1L, 2L, 3L, 50L)) {
      want <- one_call(cs$x, cs$centres, iter, cs$code)
      for (w in workers_allowed(c(1L, 2L, 3L, 8L))) {
        got <- Olvara:::split_tasks(list(list(centres = cs$centres)), cs$x,
                                    nrow(cs$centres), iter, cs$code, w, NULL)[[1L]]
        expect_identical(without_cycle(got), want,
                         label = sprintf("code %d, limit %d, %d workers", cs$code, iter, w))
      }
    }
  }
})

test_that("passes by blocks of rows in this session give the bits of one call", {
  for (cs in split_cases()) {
    for (iter in c(1L, 4L, 50L)) {
      want <- one_call(cs$x, cs$centres, iter, cs$code)
      for (rows in c(1L, 7L, 100L, nrow(cs$x))) {
        assign_all <- Olvara:::local_assigner(cs$x, nrow(cs$centres), cs$code, rows = rows)
        got <- Olvara:::split_passes(cs$centres, cs$x, iter, cs$code, assign_all)
        expect_identical(without_cycle(got), want,
                         label = sprintf("code %d, limit %d, blocks of %d", cs$code, iter, rows))
      }
    }
  }
  # every point unassigned: no pass changes a label
  z <- matrix(0, 9, 2)
  assign_all <- Olvara:::local_assigner(z, 2L, 1L, rows = 4L)
  expect_identical(without_cycle(Olvara:::split_passes(z[1:2, ], z, 5L, 1L, assign_all)),
                   one_call(z, z[1:2, ], 5L, 1L))
})

test_that("within sums by groups of clusters, here or in workers, are the library's", {
  skip_on_os("windows")
  set.seed(74)
  x <- matrix(round(rnorm(3000 * 3), 1), ncol = 3)
  x[1:5, ] <- 0
  centres <- x[c(sample(3000, 150), 20), ]  # the copy of row 20 ends empty
  w <- max(workers_allowed(c(2L, 3L)))
  rows <- parallel::splitIndices(nrow(x), w)
  pool <- Olvara:::open_pool(w, x, rows)
  on.exit(Olvara:::close_pool(pool), add = TRUE)
  for (code in 1:4) {
    for (iter in c(1L, 3L)) {
      want <- one_call(x, centres, iter, code)
      # the centres that found the final labels: those of the last pass
      from <- if (want$max_iter <= iter) want$centres
              else if (iter == 1L) centres else one_call(x, centres, iter - 1L, code)$centres
      for (grouped in c(FALSE, TRUE))
        expect_identical(Olvara:::within_sums(x, want$labels, from, code, grouped = grouped),
                         want$within_ss, label = sprintf("code %d, limit %d, grouped %s", code, iter, grouped))
      expect_identical(Olvara:::within_sums(x, want$labels, from, code, pool, grouped = TRUE),
                       want$within_ss, label = sprintf("code %d, limit %d, in workers", code, iter))
    }
  }
})

test_that("split passes skip a cycle to the bits of one long call", {
  set.seed(205)
  n <- sample(10:300, 1); p <- sample(1:6, 1); k <- sample(2:8, 1)
  x <- matrix(rnorm(n * p, sd = sample(c(2, 5, 20), 1)), n)
  centres <- x[sample(n, k), , drop = FALSE]
  for (iter in c(997L, 5000L)) {
    want <- one_call(x, centres, iter, 3L)
    got <- Olvara:::split_passes(centres, x, iter, 3L,
                                 Olvara:::local_assigner(x, k, 3L, rows = 37L))
    expect_gt(got$cycle, 0L)
    expect_identical(without_cycle(got), want, label = sprintf("limit %d", iter))
  }
})

test_that("ckmeans() with cl gives the sequential result, starts or passes split", {
  skip_on_cran()
  skip_on_os("windows")
  set.seed(72)
  x <- matrix(rnorm(6000 * 4), ncol = 4)
  x[1:3, ] <- 0
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (d in c("euclidean", "pearson", "correlation", "manhattan", "abspearson")) {
    for (init in c("random", "kmeans++")) {
      set.seed(9); a <- suppressWarnings(ckmeans(x, 6, nstart = 3, distance = d, init = init))
      set.seed(9); b <- suppressWarnings(ckmeans(x, 6, nstart = 3, distance = d, init = init, cl = cl))
      expect_identical(b, a, label = paste(d, init, "on a socket cluster"))
    }
    # one start: the passes split over the workers
    c0 <- x[c(10, 20, 30, 40, 50, 50), ]
    if (d == "correlation") {
      xd <- Olvara:::centre_rows(x)
      c0 <- Olvara:::centre_rows(c0)
    } else xd <- x
    b <- Olvara:::split_tasks(list(list(centres = c0)), xd, 6L, 30L,
                              Olvara:::metric_code(d), cl, NULL)[[1L]]
    want <- one_call(xd, c0, 30L, Olvara:::metric_code(d))
    expect_identical(without_cycle(b), want, label = paste(d, "passes on a socket cluster"))
  }
})

test_that("starts that finish out of order come back in the order of the starts", {
  skip_on_cran()
  skip_on_os("windows")
  # Starts of equal cost finish in the order they were sent, where a pool
  # that files each reply by its arrival would look right. Here start 1 is
  # long (100 centres, 30 passes) and starts 2 and 3 are one pass of two
  # centres: on two workers the replies of 2 and 3 arrive before that of 1.
  set.seed(74)
  x <- matrix(rnorm(20000 * 8), ncol = 8)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  tasks <- list(list(task = list(centres = x[1:100, ]), k = 100L, iter.max = 30L, code = 2L),
                list(task = list(centres = x[1:2, ]), k = 2L, iter.max = 1L, code = 2L),
                list(task = list(centres = x[3:4, ]), k = 2L, iter.max = 1L, code = 1L))
  pool <- Olvara:::open_pool(cl, x)
  got <- Olvara:::pool_tasks(pool, "start", tasks)
  Olvara:::close_pool(pool)
  for (j in seq_along(tasks)) {
    tk <- tasks[[j]]
    want <- Olvara:::run_task_safely(tk$task, x, tk$k, tk$iter.max, tk$code)
    expect_identical(got[[j]], want, label = paste("start", j))
  }
})

test_that("replies left in a cluster by an interrupted call are read past", {
  skip_on_cran()
  skip_on_os("windows")
  set.seed(73)
  x <- matrix(rnorm(3000), ncol = 3)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  send <- utils::getFromNamespace("sendCall", "parallel")
  # what an interrupted ckmeans() leaves: a worker still busy with a start
  # of another call, and an answer of another call waiting to be read
  stale <- function() {
    Sys.sleep(0.5)
    list(olvara_id = "an-older-call", value = list(labels = 1:200000, centres = 1))
  }
  send(cl[[1L]], stale, list())
  send(cl[[2L]], function() list(olvara_id = "an-older-call", value = NULL), list())
  send(cl[[2L]], function() 42, list())
  Sys.sleep(0.2)
  set.seed(5); a <- ckmeans(x, 4, nstart = 6, iter.max = 100)
  set.seed(5); b <- ckmeans(x, 4, nstart = 6, iter.max = 100, cl = cl)
  expect_identical(b, a)
  # and the cluster works on
  set.seed(6); a <- ckmeans(x, 3, nstart = 4, iter.max = 100)
  set.seed(6); b <- ckmeans(x, 3, nstart = 4, iter.max = 100, cl = cl)
  expect_identical(b, a)
})

test_that("a run of another shape from a worker is an error, not a result", {
  run <- function(n, k, p) list(labels = rep(1L, n), centres = double(k * p),
                                sizes = integer(k), cycle = 0L)
  ok <- Olvara:::check_runs(list(run(10, 2, 3)), 1L, c(10L, 3L), 2L)
  expect_identical(ok[[1L]]$labels, rep(1L, 10))
  for (bad in list(run(11, 2, 3), run(10, 3, 3), run(10, 2, 4)))
    expect_error(Olvara:::check_runs(list(bad), 1L, c(10L, 3L), 2L),
                 "start 1 of 1 failed: .*another call")
})

test_that("a stopped or broken cluster, or workers without Olvara, say so", {
  skip_on_cran()
  skip_on_os("windows")
  x <- matrix(rnorm(300), ncol = 3)
  cl <- parallel::makePSOCKcluster(2)
  parallel::stopCluster(cl)
  expect_error(ckmeans(x, 3, nstart = 4, cl = cl), "'cl' is broken.*makeCluster")

  cl <- parallel::makePSOCKcluster(2)
  # the workers load the Olvara of this session (under covr, one in a
  # library only this session knows), so that the dead worker is the fault
  parallel::clusterCall(cl, .libPaths, .libPaths())
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  tools::pskill(pids[2L])
  Sys.sleep(0.3)
  expect_error(ckmeans(x, 3, nstart = 4, cl = cl), "'cl' is broken: worker 2")
  for (node in cl) try(close(node$con), silent = TRUE)
})

test_that("workers without Olvara say so", {
  skip_on_cran()
  skip_on_os("windows")
  # covr's instrumented copy is found on every library path of a worker
  skip_if(identical(Sys.getenv("R_COVR"), "true"), "under covr")
  x <- matrix(rnorm(300), ncol = 3)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # (a function of this file would load Olvara on the workers with it)
  only_base <- function(lib) invisible(.libPaths(lib))
  environment(only_base) <- baseenv()
  parallel::clusterCall(cl, only_base, .Library)
  expect_error(ckmeans(x, 3, nstart = 4, cl = cl),
               "Olvara is not installed on the workers.*install it")
})

test_that("nstart beyond what the machine can hold is an error naming it", {
  x <- matrix(rnorm(200), ncol = 2)
  expect_error(ckmeans(x, 3, nstart = .Machine$integer.max),
               "'nstart' \\(2147483647\\) asks for .* use at most")
  expect_error(ckmeans(x, 3, nstart = .Machine$integer.max, init = "kmeans++"),
               "'nstart'")
})

test_that("parallel starts give the sequential result", {
  skip_on_cran()
  x <- rbind(blobs, blobs + 3)
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl))
  for (init in c("random", "kmeans++")) {
    set.seed(5); seq_run <- suppressWarnings(ckmeans(x, 4, nstart = 8, init = init))
    set.seed(5); par_run <- suppressWarnings(ckmeans(x, 4, nstart = 8, init = init, cl = cl))
    expect_identical(par_run, seq_run)
    if (.Platform$OS.type == "unix") {
      set.seed(5); fork_run <- suppressWarnings(ckmeans(x, 4, nstart = 8, init = init, cl = 2))
      expect_identical(fork_run, seq_run)
    }
  }
})

test_that("a start that fails in its worker is an error naming the start", {
  skip_on_cran()
  skip_on_os("windows")
  x <- as.matrix(iris[, 1:4])
  ok <- list(first = 1L, u = c(0.5, 0.5))
  # a k-means++ start short of its uniform numbers fails in the seeding
  broken <- list(first = 1L, u = numeric(0))
  expect_error(Olvara:::run_tasks(list(ok, broken, ok), x, 3L, 10L, 2L, 2L,
                                  Olvara:::new_progress(3L, FALSE)),
               "start 2 of 3 failed: missing value")
  # a worker that dies (as when it runs out of memory) returns nothing
  killer <- new.env()
  makeActiveBinding("centres", function() tools::pskill(Sys.getpid(), tools::SIGKILL), killer)
  expect_error(Olvara:::run_tasks(list(ok, killer, ok), x, 3L, 10L, 2L, 2L,
                                  Olvara:::new_progress(3L, FALSE)),
               "start 2 of 3 failed: its worker returned nothing")
})

test_that("k-means++ starts seeded in workers equal the sequential ones", {
  skip_on_cran()
  skip_on_os("windows")
  set.seed(3)
  x <- matrix(rnorm(3000), 600)
  for (d in c("euclidean", "pearson", "manhattan")) {
    set.seed(9); a <- suppressWarnings(ckmeans(x, 6, nstart = 5, init = "kmeans++", distance = d))
    set.seed(9); b <- suppressWarnings(ckmeans(x, 6, nstart = 5, init = "kmeans++", distance = d, cl = 3))
    expect_identical(b, a, label = d)
  }
  # labels come back from the workers packed into bytes when k allows:
  # points that no centre takes (zero rows under "pearson"), and more
  # clusters than a byte holds
  zeros <- rbind(x[1:100, ], matrix(0, 3, 5))
  cases <- list(list(x = zeros, k = 4, d = "pearson"), list(x = x, k = 260, d = "euclidean"))
  for (cs in cases) {
    set.seed(10); a <- suppressWarnings(ckmeans(cs$x, cs$k, nstart = 3, distance = cs$d))
    set.seed(10); b <- suppressWarnings(ckmeans(cs$x, cs$k, nstart = 3, distance = cs$d, cl = 2))
    expect_identical(b, a, label = sprintf("k = %d", cs$k))
    if (cs$d == "pearson") expect_identical(sum(is.na(b$cluster)), 3L)
  }
})

test_that("labels travel from workers as bytes up to 254 clusters, as integers above", {
  # every label from -1 (no centre) to k, at both sides of the byte limit
  for (k in c(253L, 254L, 255L, 256L, 257L)) {
    z <- list(labels = c(-1L, seq_len(k), k, 1L))
    packed <- Olvara:::pack_labels(z, k)
    expect_identical(is.raw(packed$labels), k <= 254L, label = sprintf("k = %d", k))
    expect_identical(Olvara:::unpack_labels(packed)$labels, z$labels,
                     label = sprintf("k = %d", k))
  }
  skip_on_cran()
  skip_on_os("windows")
  # and through forked workers: 255 clusters, one more than a byte holds
  set.seed(3)
  x <- matrix(rnorm(1200), 600)
  set.seed(10); a <- suppressWarnings(ckmeans(x, 255L, nstart = 2))
  set.seed(10); b <- suppressWarnings(ckmeans(x, 255L, nstart = 2, cl = 2))
  expect_identical(b, a)
  expect_identical(max(a$cluster), 255L)
})

