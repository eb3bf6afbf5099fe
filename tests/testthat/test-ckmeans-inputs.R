# What ckmeans() and predict() take: the inputs of stats::kmeans() (numeric,
# integer and logical matrices, data frames, sparse Matrix objects), the
# containers of expression data, the errors for anything else, and data at
# the edges of the range of doubles.

# set.seed(s), then expr
withr_seed <- function(s, expr) {
  set.seed(s)
  expr
}

test_that("logical, integer, data frame and sparse inputs cluster as their doubles", {
  x <- input_data()
  xl <- x > 1.5
  xi <- round(x * 3)
  storage.mode(xi) <- "integer"
  sparse_x <- x
  sparse_x[abs(sparse_x) < 1] <- 0
  cases <- list(
    list(input = xl, dense = xl + 0),
    list(input = xi, dense = xi + 0),
    list(input = as.data.frame(xl), dense = xl + 0),
    # matrices with a class of their own
    list(input = I(x), dense = x),
    list(input = as.table(xi), dense = xi + 0),
    list(input = data.frame(a = xl[, 1], b = xi[, 2]),
         dense = cbind(a = xl[, 1] + 0, b = xi[, 2] + 0))
  )
  if (requireNamespace("Matrix", quietly = TRUE)) {
    cases <- c(cases, list(
      list(input = Matrix::Matrix(sparse_x, sparse = TRUE), dense = sparse_x),
      list(input = Matrix::Matrix(xl, sparse = TRUE), dense = xl + 0),
      list(input = Matrix::Matrix(x), dense = x)))
  }
  for (cs in cases) {
    label <- class(cs$input)[1L]
    for (d in c("euclidean", "correlation", "l1")) {
      set.seed(5)
      a <- suppressWarnings(ckmeans(cs$input, 2, distance = d, nstart = 3))
      set.seed(5)
      b <- suppressWarnings(ckmeans(cs$dense, 2, distance = d, nstart = 3))
      expect_identical(a, b, label = paste(label, d))
      # (under "correlation" a constant row of 0s or 1s is in no cluster)
      expect_identical(suppressWarnings(predict(a, cs$input)),
                       suppressWarnings(predict(a, cs$dense)), label = paste(label, d))
    }
  }
  # a data frame keeps the row names that as.matrix() keeps, the
  # automatic ones not
  sub <- iris[51:60, 1:4]
  expect_identical(names(ckmeans(sub, sub[1:2, ])$cluster), as.character(51:60))
  expect_null(names(ckmeans(iris[, 1:4], iris[1:2, 1:4])$cluster))
  expect_identical(names(predict(ckmeans(sub, sub[1:2, ]), sub)), as.character(51:60))
  # the same starting centres and clustering as stats::kmeans() takes them
  for (input in list(xl, if (requireNamespace("Matrix", quietly = TRUE))
                           Matrix::Matrix(sparse_x, sparse = TRUE))) {
    if (is.null(input)) next
    set.seed(9)
    a <- ckmeans(input, 2)
    set.seed(9)
    b <- kmeans(input, 2, algorithm = "Lloyd")
    expect_identical(unname(a$cluster), unname(b$cluster))
    expect_identical(unname(a$centers), unname(b$centers))
  }
})

test_that("a sparse matrix too large to make dense is refused before the copy", {
  skip_if_not_installed("Matrix")
  big <- Matrix::sparseMatrix(i = c(1, 70000), j = c(1, 70000), x = c(1, 2),
                              dims = c(70000, 70000))
  expect_error(ckmeans(big, 2), paste0(
    "^'x' \\(a dgCMatrix of 70,000 rows and 70,000 columns\\) would become a dense ",
    "matrix of 4\\.9e\\+09 elements \\(36\\.5 GB\\)"))
  km <- ckmeans(matrix(c(0, 1, 5, 6), ncol = 1), 2)
  expect_error(predict(km, big), "'newdata' .*would become a dense matrix")
})

test_that("an ExpressionSet is clustered by its exprs(), features as rows", {
  skip_if_not_installed("Biobase")
  skip_if_not_installed("ALL")
  env <- new.env()
  utils::data("ALL", package = "ALL", envir = env)
  all_set <- env$ALL[1:300, 1:40]
  m <- Biobase::exprs(all_set)
  expect_message(
    a <- withr_seed(3, ckmeans(all_set, 4, distance = "correlation")),
    paste0("^ckmeans\\(\\): clustering the 300 rows \\(features\\) of exprs\\(x\\) by ",
           "their 40 columns \\(samples\\); to cluster the samples, pass t\\(exprs\\(x\\)\\)"))
  b <- withr_seed(3, ckmeans(m, 4, distance = "correlation"))
  expect_identical(a, b)
  expect_identical(names(a$cluster), rownames(m))
  expect_message(p <- predict(a, all_set), "^predict\\(\\): assigning the 300 rows")
  expect_identical(p, predict(a, m))
  # the samples, as the message says
  s <- withr_seed(3, ckmeans(t(m), 2))
  expect_identical(names(s$cluster), colnames(m))
  # the transposed data: t() is the answer, not a list of 300 names
  expect_error(predict(a, t(m)), "'newdata' has the 40 features .*pass t\\(newdata\\)")
})

test_that("a SummarizedExperiment is clustered by its first assay, or the one named", {
  skip_if_not_installed("SummarizedExperiment")
  x <- input_data()
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(raw = x, doubled = x * 2))
  expect_message(a <- withr_seed(1, ckmeans(se, 2)),
                 "clustering the 19 rows \\(features\\) of assay\\(x, \"raw\"\\)")
  expect_identical(a, withr_seed(1, ckmeans(x, 2)))
  for (assay in list("doubled", 2L, 2)) {
    b <- suppressMessages(withr_seed(1, ckmeans(se, 2, assay = assay)))
    expect_identical(b, withr_seed(1, ckmeans(x * 2, 2)), label = format(assay))
  }
  expect_identical(suppressMessages(predict(a, se, assay = "raw")), a$cluster)
  expect_error(ckmeans(se, 2, assay = "counts"),
               "'assay' must be the name or number of an assay of 'x'; it has 'raw', 'doubled'")
  expect_error(ckmeans(se, 2, assay = 3), "'assay' must be")
  expect_error(ckmeans(x, 2, assay = 1), "'assay' is for a SummarizedExperiment 'x'")
  # unnamed assays are named by number
  se2 <- SummarizedExperiment::SummarizedExperiment(assays = list(x))
  expect_message(ckmeans(se2, 2), "assay\\(x, 1\\)")
})

test_that("any other class is an error that names it and what to pass", {
  x <- input_data()
  km <- ckmeans(x, x[c(1, 19), ])
  accepted <- paste("pass a numeric, integer or logical matrix, a data frame of",
                    "numeric columns, a sparse Matrix, an ExpressionSet or a",
                    "SummarizedExperiment instead")
  cases <- list(
    list(x = letters, is = "a character vector"),
    list(x = matrix(letters[1:4], 2), is = "a character matrix"),
    list(x = list(1, 2), is = "a 'list'"),
    list(x = factor(1:3), is = "a 'factor'"),
    list(x = dist(x), is = "a 'dist'"),
    list(x = matrix(1:4 + 0i, 2), is = "a complex matrix"),
    list(x = as.POSIXct("2020-01-01"), is = "a 'POSIXct'")
  )
  for (cs in cases) {
    expect_error(ckmeans(cs$x, 1), paste0("'x' is ", cs$is, "; ", accepted),
                 fixed = TRUE, label = cs$is)
    expect_error(predict(km, cs$x), paste0("'newdata' is ", cs$is, "; "),
                 fixed = TRUE, label = cs$is)
  }
  # a data frame names its columns that are not numbers
  expect_error(ckmeans(data.frame(a = 1:3, b = letters[1:3]), 1),
               "'x' must have numeric columns only; not numeric: 'b'")
})

# ---- the edges of the range of doubles --------------------------------------

test_that("data near the largest double cluster exactly; overflowing sums say so", {
  x <- input_data()
  start <- x[c(1, 19), ]
  for (d in c("euclidean", "pearson", "correlation", "l1")) {
    ref <- ckmeans(x, start, distance = d)
    for (e in c(500L, 1020L)) {
      s <- 2^e
      run <- warnings_and_value(ckmeans(x * s, start * s, distance = d))
      a <- run$value
      w <- run$messages
      label <- paste(d, e)
      expect_identical(a$cluster, ref$cluster, label = label)
      expect_identical(a$centers, ref$centers * s, label = label)
      # the sums of squares scale by s^2: Inf past the largest double, with
      # a warning naming them
      want_ss <- ref$withinss * s * s
      expect_identical(a$withinss, want_ss, label = label)
      expect_equal(a$totss, ref$totss * s * s, tolerance = 1e-14, label = label)
      if (all(is.finite(c(want_ss, ref$totss * s * s)))) {
        expect_length(w, 0L)
      } else {
        expect_match(w, "^totss, withinss, tot.withinss, betweenss exceed the largest double",
                     all = FALSE, label = label)
      }
      expect_identical(a$withindist, switch(d, euclidean = want_ss, l1 = ref$withindist * s,
                                            ref$withindist), label = label)
    }
  }
  # values up to the largest double itself: no error from totss
  unit <- rbind(c(1, 0), c(1, 0.5), c(0, 1), c(8, 7), c(0.5, 1))
  big <- unit * (.Machine$double.xmax / 8)
  for (d in c("euclidean", "pearson", "l1")) {
    expect_warning(a <- ckmeans(big, big[c(1, 3), ], distance = d),
                   "^totss, .*exceed the largest double", label = d)
    ref <- ckmeans(unit, unit[c(1, 3), ], distance = d)
    expect_identical(a$cluster, ref$cluster, label = d)
    expect_identical(a$totss, Inf, label = d)
  }
})

test_that("tiny data cluster exactly where the distance allows it", {
  x <- input_data()
  start <- x[c(1, 19), ]
  for (d in c("euclidean", "pearson", "correlation", "l1")) {
    ref <- ckmeans(x, start, distance = d)
    s <- 2^-1000
    a <- ckmeans(x * s, start * s, distance = d)
    expect_identical(a$cluster, ref$cluster, label = d)
    expect_identical(a$centers, ref$centers * s, label = d)
    expect_identical(predict(a, x * s), ref$cluster, label = d)
  }
})

test_that("under \"pearson\" a row at any scale is assigned by its direction", {
  y <- rbind(c(1, 0.1), c(0.1, 1), c(1, 0.2), c(0.2, 1))
  fit <- ckmeans(y, y[1:2, ], distance = "pearson")
  pts <- rbind(a = c(0.1, 1), b = c(1, 0.1), c = c(1, 0.3), d = c(0.45, 0.55))
  want <- predict(fit, pts)
  want_d <- predict(fit, pts, type = "distances")
  expect_identical(want, c(a = 2L, b = 1L, c = 1L, d = 2L))
  for (s in c(1e-170, 1e-300, 2^-1060, 1e170, 1e300)) {
    scaled <- pts * c(s, s, 1, s)
    expect_identical(predict(fit, scaled), want, label = format(s))
    # the distances are those of the unscaled rows, to the rounding of the
    # scaled rows themselves (subnormal ones keep only a few bits)
    if (s > 2^-1000)
      expect_equal(predict(fit, scaled, type = "distances"), want_d, tolerance = 1e-12,
                   label = format(s))
  }
  # a power of two changes no bit
  expect_identical(predict(fit, pts * c(2^-600, 2^-600, 1, 1), type = "distances"), want_d)
  # in a fit such rows cannot be rescaled (they are part of the means):
  # the warning names them
  expect_warning(ckmeans(rbind(y, pts[1:2, ] * 1e-170), y[1:2, ], distance = "pearson"),
                 "^rows 'a', 'b' of 'x' are so small .*rescaled")
})

# ---- the space of the printed numbers -----------------------------------------

test_that("data.centers are the cluster means of the rows in their own units", {
  x <- rbind(input_data() * c(1, 10), flat = 2)  # rows at other levels, and a constant row
  for (d in c("correlation", "pearson", "euclidean", "l1")) {
    fit <- suppressWarnings(ckmeans(x, x[c(1, 8, 19), ], distance = d))
    means <- t(vapply(1:3, function(j) unname(colMeans(x[which(fit$cluster == j), , drop = FALSE])),
                      numeric(ncol(x))))
    expect_equal(unname(fit$data.centers), means, tolerance = 1e-14, label = d)
    if (d != "correlation") expect_identical(fit$data.centers, fit$centers, label = d)
  }
  # Under "correlation" each cluster's level is the mean of its members' row
  # means, added to its centre: formed here by a loop in row order, the
  # same operations as the fit's, so to the bit. The orders of the centres
  # make the clusters first met in row order other than 1, 2, 3 (row 1 in
  # cluster 3 or 2), where a level put in the place of the wrong cluster
  # shows; the constant row is in no cluster and counts in no level.
  lev <- rowMeans(x)
  for (o in list(c(1, 8, 19), c(19, 8, 1), c(8, 19, 1))) {
    fit <- suppressWarnings(ckmeans(x, x[o, ], distance = "correlation"))
    want <- fit$centers
    for (j in 1:3) {
      s <- 0
      members <- which(fit$cluster == j)
      for (i in members) s <- s + lev[[i]]
      want[j, ] <- want[j, ] + s / length(members)
    }
    expect_identical(fit$data.centers, want, label = paste(o, collapse = ","))
  }
  expect_identical(unname(fit$cluster[1]), 3L)
  fit <- suppressWarnings(ckmeans(x, x[c(1, 8, 19), ], distance = "correlation"))
  # the centres themselves are those of the centred rows
  expect_equal(unname(rowSums(fit$centers)), c(0, 0, 0), tolerance = 1e-12)
  out <- capture.output(print(fit))
  expect_match(out, "^Cluster means of the rows centred on their means .*\\$data.centers\\):$",
               all = FALSE)
  expect_match(out, "sums of squares of the centred rows", all = FALSE, fixed = TRUE)
  out <- capture.output(print(ckmeans(x[-20, ], x[c(1, 8, 19), ], distance = "pearson")))
  expect_match(out, paste0("^Cluster means \\(of the rows as given; \"pearson\" ",
                           "compares directions only\\):$"),
               all = FALSE)
  expect_match(out, "sums of squares in the units of the data", all = FALSE, fixed = TRUE)
  out <- capture.output(print(ckmeans(x, x[c(1, 8, 19), ])))
  expect_true("Cluster means:" %in% out)
})

test_that("every warning of ckmeans() names the function and what to change", {
  eight <- matrix(0:7)
  expect_warning(ckmeans(eight, matrix(c(0, 1)), iter.max = 2),
                 paste0("^did not converge in 2 iterations: ckmeans\\(\\) stopped at ",
                        "'iter.max'; raise 'iter.max'"))
  expect_warning(ckmeans(matrix(c(0, 1, 10, 11)), matrix(c(0, 10, 100))),
                 "^empty cluster 3: .*ckmeans\\(\\): other 'centers'")
  expect_warning(ckmeans(rbind(c(1, 2), c(2, 1), c(0, 0)), rbind(c(1, 2), c(2, 1)),
                         distance = "pearson"),
                 paste0("^1 point could not be assigned .*",
                        "\\(ckmeans\\(\\): rows 3 of 'x'; .*'distance'\\)$"))
  km <- ckmeans(rbind(c(1, 2), c(2, 1)), rbind(c(1, 2), c(2, 1)), distance = "pearson")
  expect_warning(predict(km, rbind(a = c(1, 1), b = c(0, 0))),
                 "^1 point could not be assigned .*\\(predict\\(\\): rows 'b' of 'newdata'\\)$")
})

test_that("the finite check reads once and still names the problem", {
  cases <- list(
    list(x = c(1, NA, 3), msg = "NA or NaN"),
    list(x = c(1, NaN, 3), msg = "NA or NaN"),
    list(x = c(1, Inf, 3), msg = "infinite"),
    list(x = c(-Inf, 1, 3), msg = "infinite"),
    # Inf and -Inf together sum to NaN
    list(x = c(Inf, -Inf), msg = "infinite")
  )
  for (cs in cases)
    expect_error(Olvara:::check_finite(cs$x, "x"), cs$msg, label = deparse(cs$x))
  # finite values whose sum overflows pass
  big <- c(1.7e308, 1.7e308, -1)
  expect_identical(Olvara:::check_finite(big, "x"), big)
  expect_error(ckmeans(iris[0, 1:4], 2), "'x' must have at least one row")
})
