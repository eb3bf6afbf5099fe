# Bad arguments stop before any native call, with a message that names the
# argument.

bad_calls <- list(
  # ckmeans(): the data
  list(quote(ckmeans(letters, 2)), "x"),
  list(quote(ckmeans(iris, 3)), "x"),
  list(quote(ckmeans(list(1, 2), 1)), "x"),
  list(quote(ckmeans(matrix(c(1, NA, 3, 4)), 2)), "x"),
  list(quote(ckmeans(matrix(c(1, NaN, 3, 4)), 2)), "x"),
  list(quote(ckmeans(matrix(c(1, Inf, 3, 4)), 2)), "x"),
  list(quote(ckmeans(matrix(c(1, -Inf, 3, 4)), 2)), "x"),
  list(quote(ckmeans(matrix(numeric(0), 0, 2), 1)), "x"),
  list(quote(ckmeans(matrix(numeric(0), 3, 0), 1)), "x"),
  # the centres
  list(quote(ckmeans(iris[, 1:4])), "centers"),
  list(quote(ckmeans(iris[, 1:4], 0)), "centers"),
  list(quote(ckmeans(iris[, 1:4], -2)), "centers"),
  list(quote(ckmeans(iris[, 1:4], 2.5)), "centers"),
  list(quote(ckmeans(iris[, 1:4], NA)), "centers"),
  list(quote(ckmeans(iris[, 1:4], 151)), "centers"),
  list(quote(ckmeans(matrix(c(1, 1, 1, 2)), 3)), "centers"),
  list(quote(ckmeans(matrix(c(1, 1, 1, 2)), 3, nstart = 2)), "centers"),
  list(quote(ckmeans(matrix(c(1, 1, 1, 2)), 3, init = "kmeans++")), "centers"),
  list(quote(ckmeans(iris[, 1:4], iris[1:3, 1:3])), "centers"),
  list(quote(ckmeans(iris[, 1:4], iris[1:3, ])), "centers"),
  list(quote(ckmeans(iris[, 1:4], matrix(c(1:11, NA), 3))), "centers"),
  list(quote(ckmeans(iris[, 1:4], c(1, 2, 3, 4))), "centers"),
  list(quote(ckmeans(matrix(1:3), matrix(1:4))), "centers"),
  # the other arguments
  list(quote(ckmeans(iris[, 1:4], 3, iter.max = 0)), "iter.max"),
  list(quote(ckmeans(iris[, 1:4], 3, iter.max = -1)), "iter.max"),
  list(quote(ckmeans(iris[, 1:4], 3, iter.max = NA)), "iter.max"),
  list(quote(ckmeans(iris[, 1:4], 3, iter.max = 1.5)), "iter.max"),
  list(quote(ckmeans(iris[, 1:4], 3, iter.max = c(5, 10))), "iter.max"),
  list(quote(ckmeans(iris[, 1:4], 3, iter.max = "10")), "iter.max"),
  # the pass count iter.max + 1 must fit the library's int
  list(quote(ckmeans(iris[, 1:4], 3, iter.max = .Machine$integer.max)), "iter.max"),
  list(quote(ckmeans(iris[, 1:4], 3, nstart = 0)), "nstart"),
  list(quote(ckmeans(iris[, 1:4], 3, nstart = NA)), "nstart"),
  list(quote(ckmeans(iris[, 1:4], 3, distance = "cosine")), "distance"),
  list(quote(ckmeans(iris[, 1:4], 3, distance = 2)), "distance"),
  list(quote(ckmeans(iris[, 1:4], 3, init = "fancy")), "init"),
  list(quote(ckmeans(iris[, 1:4], 3, cl = 0)), "cl"),
  list(quote(ckmeans(iris[, 1:4], 3, cl = "two")), "cl"),
  # predict()
  list(quote(predict(km, letters)), "newdata"),
  list(quote(predict(km, iris[, 1:3])), "newdata"),
  list(quote(predict(km, matrix(1:6, 2))), "newdata"),
  list(quote(predict(km, matrix(c(1, 2, NA, 4), 1))), "newdata"),
  list(quote(predict(structure(list(centers = "a", distance = "euclidean"), class = "ckmeans"),
                     matrix(1))), "object"),
  list(quote(predict(`[[<-`(km, "distance", "cosine"), iris[, 1:4])), "object"),
  # block_summary() and block_fit()
  list(quote(block_summary(matrix(letters[1:4], 2), 1:2)), "x"),
  list(quote(block_summary(matrix(c(1, NA, 3, 4), 2), 1:2)), "x"),
  list(quote(block_summary(matrix(numeric(0), 0, 2), 1:2)), "x"),
  list(quote(block_summary(matrix(1:4, 2), 1:3)), "groups"),
  list(quote(block_summary(matrix(1:4, 2), c(1, NA))), "groups"),
  list(quote(block_summary(matrix(1:4, 2), NULL)), "groups"),
  list(quote(block_summary(matrix(1:4, 2), factor(c("a", "a"), c("a", "b")))), "groups"),
  list(quote(block_fit(matrix(1:4, 2), 1:3)), "groups"),
  list(quote(block_fit(matrix(1:4, 2), 1:2, start = 1)), "start"),
  list(quote(block_fit(matrix(1:4, 2), 1:2, start = list(scores = 1:2))), "start"),
  list(quote(block_fit(matrix(1:4, 2), 1:2, start = list(scores = c(1, -1), slopes = 1,
    offsets = c(0, 0), variances = c(1, 1)))), "start$slopes"),
  list(quote(block_fit(matrix(1:4, 2), 1:2, start = list(scores = c(1, -1), slopes = c(1, 1),
    offsets = c(0, NA), variances = c(1, 1)))), "start$offsets"),
  list(quote(block_fit(matrix(1:4, 2), 1:2, start = list(scores = c(1, -1), slopes = c(1, 1),
    offsets = c(0, 0), variances = c(1, 0)))), "start$variances"),
  # block_fit_summary()
  list(quote(block_fit_summary(matrix(c(1, NA), 1), matrix(0, 1, 2), c(1, 1))), "means"),
  list(quote(block_fit_summary(matrix(0, 0, 2), matrix(0, 0, 2), c(1, 1))), "means"),
  list(quote(block_fit_summary(matrix(1:2, 1), matrix(0, 2, 1), c(1, 1))), "variances"),
  list(quote(block_fit_summary(matrix(1:2, 1), matrix(c(0, -1), 1), c(1, 1))), "variances"),
  list(quote(block_fit_summary(matrix(1:2, 1), matrix(0, 1, 2), c(1, 1, 1))), "sizes"),
  list(quote(block_fit_summary(matrix(1:2, 1), matrix(0, 1, 2), c(1, 0))), "sizes"),
  list(quote(block_fit_summary(matrix(1:2, 1), matrix(0, 1, 2), c(1, 1.5))), "sizes"),
  list(quote(block_fit_summary(matrix(1:2, 1), matrix(0, 1, 2), c("1", "1"))), "sizes"),
  # One past the largest count the routine takes, even where 'total' is small.
  list(quote(block_fit_summary(matrix(1:2, 1), matrix(0, 1, 2), c(1, 2^31), total = 3)), "sizes"),
  list(quote(block_fit_summary(matrix(1:2, 1), matrix(0, 1, 2), c(1, 1), total = 0)), "total"),
  list(quote(block_fit_summary(matrix(1:2, 1), matrix(0, 1, 2), c(1, 1), total = 2^31)), "total")
)

km <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4])

test_that("every bad argument is named in the error", {
  for (bc in bad_calls) {
    msg <- tryCatch({ eval(bc[[1]]); "no error" }, error = conditionMessage)
    expect_true(startsWith(msg, sprintf("'%s' ", bc[[2]])),
                label = sprintf("%s gives \"%s\"", deparse1(bc[[1]]), msg))
  }
})

test_that("the error messages read well", {
  msgs <- vapply(bad_calls, function(bc)
    sprintf("%s\n  %s", deparse1(bc[[1]]), tryCatch(eval(bc[[1]]), error = conditionMessage)),
    character(1))
  expect_snapshot(writeLines(msgs))
})

test_that("unambiguous abbreviations of the choices are accepted", {
  expect_identical(ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4], distance = "man")$distance,
                   "manhattan")
  expect_identical(ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4])$distance, "euclidean")
})
