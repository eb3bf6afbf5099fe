# The input checks of block_fit(), block_fit_summary() and their methods:
# errors name the argument the user gave and what is wrong with it, and the
# inputs reach .C without copies of R's own.

test_that("errors name the argument the user gave, with what is wrong", {
  m <- matrix(c(1, 2), 1); v <- matrix(0, 1, 2)
  cases <- list(
    # block_fit() fits such data scaled (test-block-fit-scale.R); a summary cannot
    list(quote(block_summary(t(iris[, 1:4]) * 1e200, iris$Species)), "x", "squares overflow"),
    list(quote(block_summary(matrix(c(1e160, -1e160, 1, 2), 2), 1:2)), "x", "squares overflow"),
    list(quote(block_fit_summary(m * 1e160, v, c(1, 1))), "means", "squares overflow"),
    list(quote(block_fit_summary(m, v + 1e308, c(1, 1))), "variances", "overflow"),
    list(quote(block_fit_summary(m, v, c(2^30, 2^30))), "sizes", "sum to 2147483648"),
    list(quote(block_fit_summary(m, v, c(1, 2^31))), "sizes", "at most 2^31 - 1"),
    list(quote(block_fit_summary(m, v, c(3, 3), total = 5)), "total",
         "(5) must be at least sum(sizes) (6)"),
    list(quote(block_fit(matrix(1:4, 2), 1:2, nstart = 0)), "nstart", "at least 1"),
    list(quote(block_fit(matrix(1:4, 2), 1:2, control = list(tolerance = 1))), "control",
         "unknown elements: 'tolerance'"),
    list(quote(block_fit(matrix(1:4, 2), 1:2, control = list(tol = -1))), "control$tol",
         "non-negative"),
    list(quote(block_fit(matrix(1:4, 2), 1:2, control = list(maxit = 0))), "control$maxit",
         "at least 1"),
    list(quote(block_fit(matrix(1:4, 2), 1:2, control = 1)), "control", "a list"),
    # a variance of 0 is not positive: the boundary, and one below it
    list(quote(block_fit(matrix(1:6, 2), 1:3, start = list(scores = c(-1, 0, 1), slopes = c(1, 1),
                                                         offsets = c(0, 0), variances = c(1, 0)))),
         "start$variances", "must be positive"),
    list(quote(block_fit(matrix(1:6, 2), 1:3, start = list(scores = c(-1, 0, 1), slopes = c(1, 1),
                                                         offsets = c(0, 0), variances = c(-1, 1)))),
         "start$variances", "must be positive"))
  for (cs in cases) {
    msg <- tryCatch({ suppressWarnings(eval(cs[[1]])); "no error" },
                    error = conditionMessage, warning = conditionMessage)
    label <- sprintf("%s gives \"%s\"", deparse1(cs[[1]]), msg)
    expect_true(startsWith(msg, sprintf("'%s' ", cs[[2]])), label = label)
    expect_true(grepl(cs[[3]], msg, fixed = TRUE), label = label)
  }
})

test_that("inputs are refused up front or fitted", {
  set.seed(3)
  x <- matrix(rnorm(4 * 40), 4, dimnames = list(NULL, paste0("c", 1:40)))
  g <- factor(rep(c("a", "b", "c"), c(10, 18, 12)))
  errors <- list(
    ages = list(quote(block_fit(x, 20 + 1:40)), "'groups' is numeric with 40 distinct values for 40 columns, 40 of them in one column only.*factor\\(groups\\)"),
    na_level = list(quote(block_fit(x, addNA(replace(g, 2, NA)))), "'groups' has NA as a level \\(as addNA\\(\\) makes\\)"),
    na_value = list(quote(block_fit(x, replace(g, 2, NA))), "'groups' must not contain NA"),
    names_differ = list(quote(block_fit(x, stats::setNames(g, paste0("d", 1:40)))),
                        "'groups' has names that do not match colnames\\(x\\).*'d1'"),
    names_repeat = list(quote(block_fit(x, stats::setNames(g, rep(paste0("c", 1:20), 2)))),
                        "'groups' has names that do not match colnames\\(x\\).*repeat"),
    summary_names = list(quote(block_fit_summary(matrix(1:6 + 0.5, 2, dimnames = list(NULL, c("a", "a", "b"))),
                                                 matrix(1, 2, 3), c(2, 3, 4))),
                         "'means' has repeated group names \\('a'\\)"))
  for (nm in names(errors))
    expect_error(eval(errors[[nm]][[1]]), errors[[nm]][[2]], label = nm)
  # named groups in another order are matched to the columns
  perm <- sample(40)
  named <- stats::setNames(g, colnames(x))[perm]
  expect_identical(block_fit(x, named)$scores, block_fit(x, g)$scores)
  expect_identical(unname(block_fit(x, named)$groups), g)
  # few numeric codes are groups
  expect_identical(block_fit(x, as.integer(g))$scores, unname(block_fit(x, g)$scores) |>
                     stats::setNames(c("1", "2", "3")))
  # the rule for numeric groups, on both sides of its boundary: more than 5
  # distinct values, more than half of them in one column only
  y <- matrix(rnorm(3 * 12), 3)
  numeric_cases <- list(
    list(g = c(1, 2, 3, 3), ok = TRUE),                       # few values
    list(g = rep(1:6, each = 2), ok = TRUE),                  # none alone
    list(g = c(1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 5, 6), ok = TRUE),  # 3 of 6 alone
    list(g = c(1, 1, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6), ok = FALSE), # 5 of 6 alone
    list(g = c(1, 1, 2, 2, 3, 3, 4, 5, 6, 7, 8, 9), ok = FALSE)) # 6 of 9 alone
  for (cs in numeric_cases) {
    yy <- y[, seq_along(cs$g), drop = FALSE]
    lab <- paste(cs$g, collapse = " ")
    if (cs$ok) {
      fit <- suppressWarnings(block_fit(yy, cs$g))
      expect_identical(fit$scores, suppressWarnings(block_fit(yy, factor(cs$g)))$scores,
                       label = lab)
    } else {
      expect_error(block_fit(yy, cs$g), "use factor\\(groups\\)", label = lab)
      expect_no_error(suppressWarnings(block_fit(yy, factor(cs$g))))
    }
  }
  # one group with several starts: the single-group warning, no error
  w <- warnings_and_value(block_fit(matrix(rnorm(15), 5), rep("a", 3), nstart = 2))
  expect_length(w$value$start_logLik, 2L)
  expect_true(any(grepl("single group", w$messages)))
  # tol = 0 stops once the distance is at the rounding of the log-likelihood
  w <- warnings_and_value(fit <- block_fit(t(iris[, 1:4]), iris$Species, control = list(tol = 0)))
  expect_true(fit$converged)
  expect_lt(fit$iter, 10L)
  expect_false(any(grepl("maxit", w$messages)))
  expect_lt(abs(as.numeric(logLik(fit)) -
                  best_profile(t(iris[, 1:4]), iris$Species, 5L)$logLik), 1e-6)
})

test_that("a summary with repeated group names is refused before it is fitted", {
  # augment() and summary() once failed late on such a fit
  means <- matrix(c(1, 2, 4, 3, 5, 9, 2, 7), 2, dimnames = list(c("u", "v"), c("a", "a", "b", "c")))
  expect_error(block_fit_summary(means, matrix(0.5, 2, 4), c(3, 5, 2, 4)),
               "'means' has repeated group names ('a')", fixed = TRUE)
})

test_that("the summaries are copied only by .C", {
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  s <- block_summary(t(iris[, 1:4]), iris$Species)
  m <- s$means
  v <- s$variances
  tracemem(m)
  tracemem(v)
  on.exit({ untracemem(m); untracemem(v) })
  # from a given start: a single run of one call (the default start runs
  # several candidates, each a call of its own)
  st <- suppressWarnings(block_fit(t(iris[, 1:4]), iris$Species))
  out <- capture.output(fit <- block_fit_summary(m, v, s$sizes, s$total, start = st))
  # one copy of each by .C itself
  expect_identical(length(grep("^tracemem", out)), 2L)
})
