# The four distance routines on random vectors, offsets and strides
# (negative ones included), called by value through the shim, against the
# plain loops of ref_distances bit for bit: cases 151 to 200 of the 200 that
# strided_cases() (helper-native.R) draws.

test_that("random strided cases 151 to 200 match the plain loop bit for bit", {
  expect_strided_cases(151:200)
})
