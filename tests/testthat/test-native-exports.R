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
  # Not the library's own: the C++ standard library's inline functions,
  # which an unoptimised build emits as weak symbols, and, in a coverage
  # build, gcc's profiling runtime (__gcov_*, mangle_path).
  own <- own[!grepl("^_ZN?K?St", own)]
  if (any(startsWith(own, "__gcov_")))
    own <- own[!startsWith(own, "__gcov_") & own != "mangle_path"]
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
