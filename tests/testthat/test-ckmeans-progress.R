# Progress of ckmeans(): one line on a terminal on request, nothing
# otherwise, plain lines where the messages go to no terminal.

test_that("progress is one line on request and nothing otherwise", {
  # on a terminal (the tests' messages go to none)
  op <- options(olvara.plain_progress = FALSE)
  on.exit(options(op), add = TRUE)
  x <- as.matrix(iris[, 1:4])
  set.seed(1)
  out <- messages_and_value(
    Olvara:::kmeans_runs(x, NULL, 3L, 4L, "random", 10L, 2L, NULL, trace = TRUE))$messages
  text <- paste(out, collapse = "")
  expect_match(text, "start 4 of 4")
  expect_identical(lengths(regmatches(text, gregexpr("\n", text))), 1L)
  expect_silent(Olvara:::kmeans_runs(x, NULL, 3L, 4L, "random", 10L, 2L, NULL, trace = FALSE))
})

test_that("progress to no terminal is plain lines", {
  op <- options(olvara.plain_progress = TRUE)
  on.exit(options(op), add = TRUE)
  x <- as.matrix(iris[, 1:4])
  set.seed(1)
  out <- messages_and_value(ckmeans(x, 3, nstart = 4, trace = TRUE))$messages
  expect_false(any(grepl("\r", out, fixed = TRUE)))
  expect_true(all(endsWith(out, "\n")))
  expect_match(out[1L], "^ckmeans: start 1 of 4")
  expect_match(out[length(out)], "^ckmeans: 4 starts in")
})

test_that("trace is on for TRUE and positive levels, off for FALSE and 0", {
  # as in kmeans(), a level of 0 is no trace; anything above 0 is one
  op <- options(olvara.plain_progress = TRUE)
  on.exit(options(op), add = TRUE)
  x <- as.matrix(iris[, 1:4])
  for (trace in list(FALSE, 0, 0L)) {
    set.seed(1)
    expect_silent(ckmeans(x, 3, nstart = 2, trace = trace))
  }
  for (trace in list(TRUE, 1, 1L, 0.5, 2)) {
    set.seed(1)
    expect_message(ckmeans(x, 3, nstart = 2, trace = trace), "^ckmeans: start 1 of 2",
                   label = format(trace))
  }
})
