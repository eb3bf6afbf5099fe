# An interrupt (SIGINT to the R process alone, as an IDE's stop button
# sends it) of ckmeans() on a socket cluster: the call stops without waiting
# for the busy workers, and the next call on the same cluster gives its own
# answer, reading past the interrupted call's replies.

test_that("an interrupted call on a socket cluster leaves it usable for the next", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  # the interrupt is timed against busy workers: under ASan every start runs
  # several times slower, past the waits below
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "too slow to time under ASan")
  started <- tempfile()
  child <- callr::r_bg(function(started, lib) {
    .libPaths(c(lib, .libPaths()))
    library(Olvara)
    cl <- parallel::makePSOCKcluster(2)
    on.exit(parallel::stopCluster(cl))
    set.seed(1)
    big <- matrix(rnorm(1e5 * 10), ncol = 10)
    writeLines("go", started)
    first <- tryCatch(ckmeans(big, 200, nstart = 2, iter.max = 500, cl = cl),
                      interrupt = function(e) "interrupted")
    # Had the interrupted call waited for its workers, their replies would
    # be in now; it returned at once, while the workers were still busy
    # with their starts, and their replies come in later.
    at_once <- isTRUE(socketSelect(list(cl[[1L]]$con), timeout = 0))
    pending <- isTRUE(socketSelect(list(cl[[1L]]$con), timeout = 120))
    y <- matrix(rnorm(3000), 1000)
    set.seed(2); a <- suppressWarnings(ckmeans(y, 4, nstart = 6, cl = cl))
    set.seed(2); b <- suppressWarnings(ckmeans(y, 4, nstart = 6))
    set.seed(3); a1 <- suppressWarnings(ckmeans(y, 5, cl = cl))
    set.seed(3); b1 <- suppressWarnings(ckmeans(y, 5))
    list(first = if (is.character(first)) first else "finished",
         at_once = at_once, pending = pending,
         same = identical(a, b), same_one = identical(a1, b1))
  }, args = list(started = started, lib = .libPaths()))
  on.exit(child$kill(), add = TRUE)
  for (i in 1:600) if (file.exists(started) || !child$is_alive()) break else Sys.sleep(0.1)
  Sys.sleep(2)
  tools::pskill(child$get_pid(), tools::SIGINT)
  child$wait(180000)
  res <- child$get_result()
  expect_identical(res$first, "interrupted")
  expect_false(res$at_once)
  expect_true(res$pending)
  expect_true(res$same)
  expect_true(res$same_one)
})
