# The routines are reentrant: calls from several threads at once, on
# distinct arrays (and, for the distances, on shared read-only arrays), give
# the same bits as the same calls made one after another.

n_threads <- 4L

random_ckmeans_call <- function() {
  n <- sample(1:40, 1); p <- sample(1:6, 1); k <- sample(1:6, 1)
  data <- matrix(round(rnorm(n * p, sd = 3), sample(0:2, 1)), n)
  centres <- data[sample(n, k, replace = TRUE), , drop = FALSE] + round(rnorm(k * p), 1)
  ckmeans_args(data, centres, sample(c(1L, 3L, 20L), 1), sample(1:4, 1))
}

random_fit_call <- function() {
  R <- sample(1:15, 1); G <- sample(2:7, 1)
  w <- sample(1:6, G, replace = TRUE)
  a <- rnorm(G); b <- rnorm(R); cc <- rnorm(R)
  M <- outer(b, a) + cc + matrix(rnorm(R * G, sd = 0.5), R)
  list(block_means = as.double(M), scores = a, slopes = b, offsets = rnorm(R),
       variances = abs(rnorm(R)) + 0.1, block_vars = abs(rnorm(R * G, sd = 0.3)),
       n_rows = as.integer(R), n_groups = as.integer(G), n_total = sum(w),
       group_sizes = as.integer(w))
}

test_that("ckmeans_c from several threads gives the sequential bits", {
  set.seed(11)
  calls <- replicate(48, random_ckmeans_call(), simplify = FALSE)
  seq_res <- lapply(calls, ckmeans_call)
  thr_res <- threaded_calls("ckmeans_c", calls, n_threads)
  for (j in seq_along(calls))
    expect_identical(thr_res[[j]], seq_res[[j]], label = paste("call", j))
})

test_that("XPN_MLE_C_C from several threads gives the sequential bits", {
  set.seed(12)
  calls <- replicate(32, random_fit_call(), simplify = FALSE)
  seq_res <- lapply(calls, function(a) do.call(.C, c("XPN_MLE_C_C", a, NAOK = TRUE,
                                                     PACKAGE = "Olvara")))
  thr_res <- threaded_calls("XPN_MLE_C_C", calls, n_threads)
  for (j in seq_along(calls))
    expect_identical(thr_res[[j]], seq_res[[j]], label = paste("call", j))
})

test_that("the distances on shared arrays from several threads give the sequential bits", {
  set.seed(13)
  x <- round(rnorm(60) * 4, 1); x[c(7, 19)] <- c(-0, 1e-310)
  y <- round(rnorm(45) * 4, 1)
  x0 <- x; y0 <- y
  # Rows of x as a 12 x 5 matrix against rows of y as 9 x 5, plus backward,
  # zero and mixed strides.
  cases <- rbind(
    cbind(5L, sample(0:11, 30, TRUE), sample(0:8, 30, TRUE), 12L, 9L),
    c(20L, 59L, 0L, -3L, 2L),
    c(7L, 3L, 44L, 0L, -6L),
    c(0L, 0L, 0L, 1L, 1L),
    c(45L, 0L, 0L, 1L, 1L))
  got <- threaded_distances(x, y, cases, n_threads, reps = 50L)
  want <- as.double(t(sapply(distance_names, function(f)
    apply(cases, 1, function(cs) distance(f, x, y, cs[1], cs[2], cs[3], cs[4], cs[5])))))
  expect_identical(got[[2]], rep(0L, n_threads))
  for (t in seq_len(n_threads))
    expect_identical(got[[1]][(t - 1) * length(want) + seq_along(want)], want,
                     label = paste("thread", t))
  expect_identical(x, x0)
  expect_identical(y, y0)
})
