# The starts of ckmeans(): the draws of random starts (those of kmeans()),
# k-means++ seeding and its weights, the distinct rows, and the best of
# nstart runs.

test_that("kmeans++ refuses fewer distinct rows than clusters under every distance", {
  # Copies of a row can lie at a positive distance from one another under
  # the correlation distances (sqrt(2) * sqrt(2) is not 2), so the seeding
  # may take a row twice without running out of weight.
  x <- rbind(c(1, 1), c(1, 1), c(1, 1), c(1, -1), c(1, -1))
  for (d in names(Olvara:::distance_codes)) {
    set.seed(3)
    expect_error(ckmeans(x, 3, init = "kmeans++", distance = d),
                 "more than the number of distinct rows of 'x' \\(2\\)", label = d)
    set.seed(3)
    expect_error(ckmeans(x, 3, init = "kmeans++", distance = d, nstart = 3),
                 "more than the number of distinct rows of 'x' \\(2\\)", label = d)
  }
})

test_that("kmeans++ seeding follows the seed and starts from distinct rows", {
  for (d in names(Olvara:::distance_codes)) {
    set.seed(7); a <- suppressWarnings(ckmeans(blobs + 10, 3, init = "kmeans++", distance = d))
    set.seed(7); b <- suppressWarnings(ckmeans(blobs + 10, 3, init = "kmeans++", distance = d))
    expect_identical(a, b)
    set.seed(7)
    idx <- Olvara:::seed_plus_plus(blobs + 10, 3, Olvara:::distance_codes[[d]])
    expect_identical(anyDuplicated(idx), 0L)
  }
  # with k equal to the number of distinct rows every row is taken once
  x <- rbind(diag(3), diag(3))
  set.seed(1)
  idx <- Olvara:::seed_plus_plus(x, 3L, 2L)
  expect_identical(anyDuplicated(x[idx, ]), 0L)
  # with every remaining weight 0 (whole-number distances all 0) it still works
  near <- matrix(c(0, 0.1, 0.2, 0.3), 4)
  set.seed(1)
  expect_identical(anyDuplicated(Olvara:::seed_plus_plus(near, 4L, 3L)), 0L)
  # seeding under squared Euclidean distance picks far points
  # (rows at distance 0 from the first pick have weight 0)
  far <- matrix(c(0, 0, 0, 0, 1000))
  hits <- vapply(1:20, function(s) {
    set.seed(s); 5L %in% Olvara:::seed_plus_plus(far, 2L, 2L)
  }, logical(1))
  expect_true(all(hits))
})

test_that("k-means++ never takes a copy of a taken row while another row weighs something", {
  # The third seed must be the one row left at a positive distance from
  # both seeds taken; the distance to the last seed alone would favour the
  # many copies of the first one.
  cases <- list(
    list(x = matrix(c(rep(0, 40), 10, 12)), codes = 2:3),
    list(x = rbind(matrix(c(1, 0), 40, 2, byrow = TRUE), c(0, 1), c(-1, 0)),
         codes = c(1L, 4L))
  )
  us <- seq(0.01, 0.99, by = 0.07)
  for (cs in cases) for (code in cs$codes) for (u1 in us) for (u2 in us) {
    idx <- Olvara:::seed_plus_plus(cs$x, 3L, code, first = 1L, u = c(u1, u2))
    expect_identical(sort(idx[2:3]), c(41L, 42L),
                     label = sprintf("code %d, u = %.2f, %.2f", code, u1, u2))
  }
})

test_that("k-means++ draws by the running sum of the weights", {
  # weights 0, 1, 4, 9, 16 (squared distances to row 1): the draw u picks
  # the first row whose running sum exceeds u * 30; far from zero as well,
  # where |x|^2 - 2 x.y + |y|^2 would lose every digit
  for (shift in c(0, 1e8, -3e12)) {
    x <- matrix(0:4 + shift)
    expect_identical(
      vapply(c(0.01, 1 / 30 + 1e-9, 5 / 30 - 1e-9, 5 / 30 + 1e-9, 0.99),
             function(u) Olvara:::seed_plus_plus(x, 2L, 2L, 1L, u)[2L], 0L),
      c(2L, 3L, 3L, 4L, 5L), label = sprintf("shift %g", shift))
  }
  # with every weight 0 (whole-number distances) the rows that are not
  # copies of a taken one are drawn evenly
  near <- matrix(c(0, 0, 0.1, 0.2))
  expect_identical(
    vapply(c(0.1, 0.6), function(u) Olvara:::seed_plus_plus(near, 2L, 3L, 1L, u)[2L], 0L),
    c(3L, 4L))
  # and none left: NA
  expect_true(anyNA(Olvara:::seed_plus_plus(matrix(c(1, 1, 1)), 2L, 2L, 1L, 0.5)))
})

test_that("the rows unique() keeps are found without pasting", {
  set.seed(8)
  base <- matrix(rnorm(60), 20)
  cases <- list(
    continuous = base,
    copies = base[c(1:20, 3, 7, 3, 20), ],
    # equal in their 15-digit text, so copies for unique(), but not equal
    near_copies = rbind(base, base[2, ] * (1 + 2e-16), c(1 + 1e-15, 2, 3), c(1, 2, 3)),
    signed_zero = rbind(c(0, 1), c(-0, 1), c(0, -1)),
    ties_first_column = cbind(rep(1:4, 5), 1:20, rep(c(1, 1, 2, 2, 3), 4)),
    one_column = matrix(c(3, 1, 3, 2, 1, -0, 0)),
    one_row = base[1, , drop = FALSE],
    all_equal = matrix(5, 6, 3)
  )
  for (nm in names(cases)) {
    x <- cases[[nm]]
    expect_identical(Olvara:::distinct_rows(x), which(!duplicated(x)), label = nm)
  }
})

test_that("random starts on data with copies draw the centres of kmeans()", {
  x <- iris4 <- as.matrix(iris[, 1:4])  # iris has a repeated row
  for (nstart in c(1L, 3L)) for (seed in 1:4) {
    set.seed(seed); b <- suppressWarnings(kmeans(x, 3, nstart = nstart, algorithm = "Lloyd"))
    set.seed(seed); a <- suppressWarnings(ckmeans(x, 3, nstart = nstart))
    expect_identical(unname(a$centers), unname(b$centers))
  }
})

test_that("the best of nstart runs is kept", {
  set.seed(11)
  starts <- lapply(Olvara:::plan_starts(iris4, 4L, 6L, "random"), `[[`, "centres")
  each <- lapply(starts, function(s) suppressWarnings(ckmeans(iris4, s)))
  ss <- vapply(each, `[[`, 0, "tot.withinss")
  set.seed(11)
  a <- suppressWarnings(ckmeans(iris4, 4, nstart = 6))
  expect_identical(a, each[[which.min(ss)]])
})

test_that("k-means++ takes the first row whose running sum exceeds the draw, at a sum too", {
  # whole-number weights 0, 1, 4, 5 from row 1 ("manhattan"): running sums
  # 0, 1, 5, 10; a draw u gives the first row with a sum above 10 u, so a
  # draw that lands exactly on a sum passes over that row
  x <- matrix(c(0, 1, 4, 5))
  cs <- c(0, 1, 5, 10)
  for (u in c(0, 0.05, 0.1, 0.3, 0.5, 0.7, 0.99)) {
    want <- which(cs > u * 10)[1L]
    expect_identical(Olvara:::seed_plus_plus(x, 2L, 3L, 1L, u)[2L], want,
                     label = sprintf("u = %g", u))
  }
})

