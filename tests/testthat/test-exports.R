# The shared library exports its six routines and nothing else of its own.

test_that("the installed library exports exactly the six routines", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm) || .Platform$OS.type != "unix", "nm is not available")
  so <- system.file("libs", paste0("Olvara", .Platform$dynlib.ext), package = "Olvara")
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  syms <- vapply(fields, function(f) f[length(f)], "")
  types <- vapply(fields, function(f) f[length(f) - 1], "")
  own <- syms[types %in% c("T", "t", "D", "d", "B", "b", "R", "r", "W", "w", "V", "v", "u", "i")]
  expect_setequal(own, c("XPN_MLE_C_C", "ckmeans_c", "pearson", "euclidean",
                         "manhattan", "absolutepearson"))
})

test_that("every routine resolves by name and no routine table is registered", {
  for (name in c("XPN_MLE_C_C", "ckmeans_c", "pearson", "euclidean", "manhattan",
                 "absolutepearson"))
    expect_true(is.loaded(name, PACKAGE = "Olvara"), label = name)
  info <- getDLLRegisteredRoutines("Olvara")
  expect_identical(sum(lengths(info)), 0L)
})
