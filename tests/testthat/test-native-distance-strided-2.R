# The four distance routines on random vectors, offsets and strides
# (negative ones included), called by value through the shim, against the
# plain loops of ref_distances bit for bit: cases 51 to 100 of the 200 that
# strided_cases() (helper-native.R) draws.

test_that("random strided cases 51 to 100 match the plain loop bit for bit", {
  expect_strided_cases(51:100)
})
