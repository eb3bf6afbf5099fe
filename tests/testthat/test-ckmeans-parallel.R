# Starts spread over workers give the sequential result; clusters that were
# interrupted, stopped, broken or lack the package; workers that fail; the
# nstart bound. The passes of one start split over workers are in
# test-ckmeans-split.R.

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
