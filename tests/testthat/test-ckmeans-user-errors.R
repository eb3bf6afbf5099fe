# The errors and warnings a new user meets first: each names the function
# or the argument, the rows at fault, and what to do.

test_that("missing and infinite values are errors that name their rows", {
  x <- matrix(c(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12), 6,
              dimnames = list(paste0("g", 1:6), c("a", "b")))
  cases <- list(
    list(x = replace(x, c(3, 9), NA), arg = "x",
         msg = "'x' must not contain NA or NaN: 2 values in row 'g3'; remove that row \\(for example x\\[stats::complete.cases\\(x\\), \\]\\)"),
    list(x = replace(x, c(2, 11), NaN), arg = "x",
         msg = "'x' must not contain NA or NaN: 2 values in rows 'g2', 'g5'; remove those rows"),
    list(x = unname(replace(x, 4, -Inf)), arg = "x",
         msg = "'x' must not contain infinite values: one value in row 4; remove that row \\(for example x\\[is.finite\\(rowSums\\(x\\)\\), \\]\\)"),
    # integer and data frame inputs name their rows the same way
    list(x = replace(matrix(1:12, 6), 5, NA_integer_), arg = "x",
         msg = "NA or NaN: one value in row 5;"),
    list(x = data.frame(a = c(1, 2, NA, 4), b = c(NA, 2, 3, 4)), arg = "x",
         msg = "NA or NaN: 2 values in rows 1, 3;")
  )
  for (cs in cases)
    expect_error(ckmeans(cs$x, 2), cs$msg, label = cs$msg)
  # rows named beyond ten are counted
  big <- matrix(rnorm(60), 30)
  big[1:12, 1] <- NA
  expect_error(ckmeans(big, 2), "rows 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 more;")
  # ten rows are all named, the eleventh is counted
  for (cs in list(list(n = 10, msg = "10 values in rows 1, 2, 3, 4, 5, 6, 7, 8, 9, 10; remove"),
                  list(n = 11, msg = "11 values in rows 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 1 more; remove"),
                  list(n = 9, msg = "9 values in rows 1, 2, 3, 4, 5, 6, 7, 8, 9; remove"))) {
    big <- matrix(rnorm(60), 30)
    big[seq_len(cs$n), 1] <- NA
    expect_error(ckmeans(big, 2), cs$msg, fixed = TRUE, label = cs$msg)
  }
  # centres and new points
  expect_error(ckmeans(x, replace(x[1:2, ], 2, NA)),
               "'centers' must not contain NA or NaN: one value in row 'g2'")
  km <- ckmeans(x, x[c(1, 6), ])
  expect_error(predict(km, replace(x, 6, NA)),
               "'newdata' must not contain NA or NaN: one value in rows? 'g6'")
})

test_that("a data frame with factor or text columns says which to drop", {
  expect_error(ckmeans(iris, 3), "not numeric: 'Species'; drop that column \\(for example x\\[, -5\\]\\)")
  df <- data.frame(g = letters[1:6], a = 1:6, h = factor(1:6), b = 6:1)
  expect_error(ckmeans(df, 2), "not numeric: 'g', 'h'; drop those columns \\(for example x\\[, -c\\(1, 3\\)\\]\\) or make them numeric")
})

test_that("the warning about cycling passes names ckmeans() and what to change", {
  set.seed(205)
  n <- sample(10:300, 1); p <- sample(1:6, 1); k <- sample(2:8, 1)
  x <- matrix(rnorm(n * p, sd = sample(c(2, 5, 20), 1)), n)
  centres <- x[sample(n, k), , drop = FALSE]
  w <- warnings_and_value(ckmeans(x, centres, iter.max = 2e9, distance = "manhattan"))$messages
  cyc <- grep("cycle", w, value = TRUE)
  expect_length(cyc, 1L)
  expect_match(cyc, "^ckmeans\\(\\): the passes of the run came back")
  expect_match(cyc, "'centers'.*'nstart'.*distance = \"euclidean\"")
})

test_that("predict() without columns of the data and a stray 'assay' say what to do", {
  x <- as.matrix(iris[, 1:4])
  km <- ckmeans(x, x[c(1, 51, 101), ])
  expect_error(predict(km, x[, 1:3]),
               "'newdata' must have every column of the clustered data .*; 'newdata' lacks the column\\(s\\) 'Petal.Width'$")
  # without names the columns are taken by position
  expect_identical(predict(km, unname(x)), unname(km$cluster))
  expect_error(ckmeans(x, 2, assay = 1), "'x' is a double matrix: leave 'assay' out")
})

test_that("iter.max goes up to 2^31 - 2, the library's pass count plus one", {
  x <- matrix(c(0, 1, 10, 11))
  fit <- ckmeans(x, x[c(1, 3), , drop = FALSE], iter.max = 2147483646)
  expect_identical(fit$iter, 2L)
  expect_true(fit$converged)
  expect_error(ckmeans(x, x[c(1, 3), , drop = FALSE], iter.max = 2147483647),
               "'iter.max' must be at most 2147483646", fixed = TRUE)
})
