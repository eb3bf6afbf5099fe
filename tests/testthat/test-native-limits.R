# The kernel limits that the native tests use (helper-limits.R) are the
# library's own: every constant of src/kernel_limits.h, and no other.

test_that("the tests' kernel limits are the constants of kernel_limits.h", {
  header <- test_path("..", "..", "src", "kernel_limits.h")
  skip_if_not(file.exists(header), "the package sources are not at hand")
  lines <- readLines(header)
  defs <- regmatches(lines, regexec(
    "^constexpr (int|long long) (k[A-Za-z0-9]+) = ([0-9]+);$", lines))
  defs <- do.call(rbind, defs[lengths(defs) == 4])
  expect_gt(nrow(defs), 0)
  # Every constexpr line is one the pattern reads (no value hidden in an
  # expression or a type the pattern misses).
  expect_identical(nrow(defs), sum(grepl("^constexpr ", lines)))
  cpp <- setNames(as.numeric(defs[, 4]), defs[, 3])
  ours <- setNames(vapply(kernel_limits, as.numeric, 0),
                   vapply(names(kernel_limits), limit_constant, ""))
  expect_setequal(names(ours), names(cpp))
  expect_identical(ours[names(cpp)], cpp)
})

test_that("the shapes the tests derive from the limits are the kernels' own", {
  # From the comments of the kernels: 8-point tiles with AVX2 and 4-point
  # otherwise, rows of one block up to 128 and 256 coordinates, panels of at
  # least four tiles up to 31 and 63 centres, rows read whole from 128 and
  # 256 centres.
  expect_identical(tile_points, c(avx2 = 8L, baseline = 4L))
  expect_identical(row_dims, c(avx2 = 128L, baseline = 256L))
  expect_identical(panel_centres, c(avx2 = 31L, baseline = 63L))
  expect_identical(whole_row_centres, c(avx2 = 128L, baseline = 256L))
  expect_identical(limit_constant("centre_block"), "kCentreBlock")
  expect_identical(limit_constant("tile_centres_avx2"), "kTileCentresAvx2")
})
