# The passes of one start split by rows, over workers or over blocks of
# rows in this session, give the bits of one ckmeans_c call: the labels,
# centres, sizes and within sums, and the cycle skipped.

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
