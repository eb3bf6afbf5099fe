# predict() of a ckmeans result: the library's nearest centre (ties to the
# lowest number), the distances behind it, one point as a vector, columns
# by name, points no centre can take, and newdata the wrong way round.

test_that("predict() gives the library's nearest centre, ties to the lowest number", {
  x <- rbind(blobs, c(0, 0))
  for (d in names(Olvara:::distance_codes)) {
    a <- suppressWarnings(ckmeans(x, x[c(1, 31, 61), ], distance = d, iter.max = 50))
    expect_true(a$converged)
    expect_identical(suppressWarnings(predict(a, x)), a$cluster, label = d)
    new <- rbind(q1 = c(0.25, 7), q2 = c(-3, 1e3), q3 = c(5, 5))
    want <- ref_ckmeans(as.double(new), 3L, 2L, as.double(a$centers), 3L, integer(3),
                        1L, integer(3), double(3), Olvara:::distance_codes[[d]])$labels
    expect_identical(predict(a, new), c(q1 = want[1], q2 = want[2], q3 = want[3]),
                     label = d)
  }
  # (1, 0) is at distance 1 from both (0, 1) and (0, -1) under abspearson
  two <- rbind(c(0, 1), c(0, -1))
  a <- ckmeans(two, two, distance = "abspearson")
  expect_identical(a$centers, `rownames<-`(two, 1:2))
  expect_identical(predict(a, rbind(c(1, 0), c(0, -3))), c(1L, 2L))
  a <- ckmeans(matrix(c(4, 6)), matrix(c(4, 6)))
  expect_identical(predict(a, matrix(5)), 1L)
  # columns are matched by name
  km <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4])
  expect_identical(predict(km, iris[, 5:1]), km$cluster)
  expect_identical(predict(km), km$cluster)
  expect_identical(predict(km, iris4[0, ]), integer(0))
  # an all-zero row under pearson, and an empty cluster's NaN centre never wins
  p <- ckmeans(blobs + 10, (blobs + 10)[c(1, 31), ], distance = "pearson")
  expect_warning(out <- predict(p, rbind(c(0, 0), c(1, 1))), "^1 point could not")
  run <- warnings_and_value(predict(p, rbind(a = c(0, 0), b = c(1, 1), c = c(0, 0))))
  expect_identical(run$messages, paste(
    "2 points could not be assigned to any centre (every distance was NaN or",
    "infinite); their cluster is NA (predict(): rows 'a', 'c' of 'newdata')"))
  expect_identical(run$value, c(a = NA, b = predict(p, c(1, 1)), c = NA))
  expect_identical(is.na(out), c(TRUE, FALSE))
  e <- suppressWarnings(ckmeans(matrix(c(0, 1, 10, 11)), matrix(c(0, 10, 100))))
  expect_identical(predict(e, matrix(c(99, 101))), c(2L, 2L))
})

test_that("predict() takes one point as a vector and gives the native distances", {
  x <- rbind(blobs + 10, c(0, 0))
  new <- rbind(q1 = c(0.25, 7), q2 = c(-3, 1e3), q3 = c(10.5, 14), q4 = c(0, 0))
  for (d in names(routine_of)) {
    a <- suppressWarnings(ckmeans(x, x[c(1, 31, 61), ], distance = d))
    got <- predict(a, new, type = "distances")
    nm <- measured(new, d)
    want <- matrix(NA_real_, 4, 3, dimnames = list(rownames(new), c("1", "2", "3")))
    for (i in 1:4) for (j in 1:3)
      want[i, j] <- distance(routine_of[[d]], nm[i, ], a$centers[j, ])
    expect_identical(got, want, label = d)
    # the nearest centre of the distances is the predicted cluster
    cl <- suppressWarnings(predict(a, new))
    nearest <- apply(got, 1, function(r) if (all(is.na(r))) NA_integer_ else which.min(r))
    expect_identical(cl, nearest, label = d)
    # one point as a vector, named or not
    expect_identical(predict(a, new[3, ]), unname(cl[3]), label = d)
    expect_identical(predict(a, new[3, ], type = "distances"),
                     `rownames<-`(got[3, , drop = FALSE], NULL), label = d)
  }
  km <- ckmeans(iris[, 1:4], iris[c(1, 51, 101), 1:4])
  pt <- unlist(iris[75, 1:4])
  expect_identical(predict(km, pt), unname(km$cluster[75]))
  expect_identical(predict(km, rev(pt)), unname(km$cluster[75]))
  expect_error(predict(km, pt[1:3]), "'newdata'.*4 values")
  expect_error(predict(km, type = "distances"), "'newdata'")
  expect_error(predict(km, pt, type = "near"), "'type'")
  # with one coordinate a vector is many points
  one <- ckmeans(blobs[, 1], blobs[c(1, 31), 1])
  expect_length(predict(one, c(0, 4, 8)), 3L)
  # an empty cluster's NaN centre: NaN distances
  e <- suppressWarnings(ckmeans(matrix(c(0, 1, 10, 11)), matrix(c(0, 10, 100))))
  expect_identical(predict(e, matrix(c(2, 99)), type = "distances"),
                   matrix(c(2.25, 9702.25, 72.25, 7832.25, NaN, NaN), 2,
                          dimnames = list(NULL, c("1", "2", "3"))))
})

test_that("predict() after a run that stopped at the limit measures the returned centres", {
  a <- suppressWarnings(ckmeans(matrix(0:7), matrix(c(0, 1)), iter.max = 2))
  # the labels of pass 2 were found against centres 0 and 4 ...
  expect_identical(unname(a$cluster), c(1L, 1L, 1L, 2L, 2L, 2L, 2L, 2L))
  # ... but against the returned centres 1 and 5, point 3 is nearer 1
  expect_identical(predict(a, matrix(0:7)), c(1L, 1L, 1L, 1L, 2L, 2L, 2L, 2L))
})

test_that("predict() on transposed data says to use t(), by names or by shape", {
  x <- input_data()
  km <- ckmeans(x, x[c(1, 19), ])
  expect_error(predict(km, t(x)), "has the 4 features of the centres as its rows and 19 points")
  expect_error(predict(km, unname(t(x))), "pass t\\(newdata\\)")
  expect_identical(predict(km, t(t(x))), km$cluster)
  # a matrix with other column names still lists what is missing
  y <- x
  colnames(y)[2] <- "other"
  expect_error(predict(km, y), "'newdata' lacks the column\\(s\\) 's2'")
  # many missing columns are listed in part
  wide <- matrix(rnorm(2 * 30), 2, dimnames = list(NULL, sprintf("v%d", 1:30)))
  kw <- ckmeans(wide, wide)
  expect_error(predict(kw, matrix(0, 1, 30, dimnames = list(NULL, sprintf("w%d", 1:30)))),
               "'v1', .*'v10' and 20 more$")
})

test_that("predict() under \"l1\" gives the L1 distances to every centre in the data's units", {
  # values in eighths, so that every L1 sum formed here is exact; three and
  # four centres (a fit on the centres alone keeps them)
  cen <- rbind(c(0.125, 2.5, -1), c(3, -0.75, 0.5), c(-2.25, 0, 4), c(1, 1, 1))
  new <- rbind(a = c(0.5, 0.5, 0.5), b = c(-3, 2.125, 7.5), c = c(3, -0.75, 0.5),
               d = c(100.375, -40, 0.25))
  for (k in 3:4) {
    fit <- ckmeans(cen[1:k, ], cen[1:k, ], distance = "l1")
    want <- matrix(0, 4, k, dimnames = list(rownames(new), as.character(1:k)))
    for (i in 1:4) for (j in 1:k) for (l in 1:3)
      want[i, j] <- want[i, j] + abs(new[i, l] - cen[j, l])
    expect_identical(predict(fit, new, type = "distances"), want, label = sprintf("k = %d", k))
    expect_identical(predict(fit, new), apply(want, 1L, which.min), label = sprintf("k = %d", k))
  }
})


test_that("predict() under \"euclidean\" scales small points against huge centres", {
  # centres near 1e200, whose squared distances overflow unless the points
  # and centres are scaled together: the scale comes from both, whichever
  # is the larger; the distances come back in the data's units (Inf where
  # they exceed the largest double)
  cen <- rbind(c(-2e200, 0), c(1e200, 0))
  expect_warning(fit <- ckmeans(cen, cen), "^totss, betweenss exceed the largest double")
  pts <- rbind(zero = c(0, 0), near = c(3, -4), big = c(1.5e200, 0))
  # small points alone, and with a huge one
  for (rows in list(1:2, 1:3)) {
    expect_silent(cl <- predict(fit, pts[rows, ]))
    expect_identical(cl, c(zero = 2L, near = 2L, big = 2L)[rows])
    d <- predict(fit, pts[rows, ], type = "distances")
    expect_identical(d[1:2, ], matrix(Inf, 2, 2, dimnames = list(c("zero", "near"), c("1", "2"))))
  }
  # and small centres against huge points: scaled by the points, every
  # point is assigned (against centres this close, the first is as near as
  # the second to the precision of the points)
  fit <- ckmeans(rbind(c(0, 0), c(1, 1)), rbind(c(0, 0), c(1, 1)))
  expect_silent(cl <- predict(fit, rbind(c(1e200, 1e200), c(-1e200, 0))))
  expect_identical(cl, c(1L, 1L))
})
