# When XPN_MLE_C_C cannot get its buffer it raises an R error and touches
# nothing. A child R whose address space is capped (ulimit -v) asks for a
# buffer far beyond the cap; the error comes before any array is read, so
# the child's one-element arrays are never indexed by the huge count.

test_that("a buffer that cannot be allocated raises an R error", {
  skip_on_os("windows")
  # The sanitizer runtime reserves terabytes of shadow memory and cannot
  # start under an address-space cap.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "address space cap under ASan")
  sh <- Sys.which("sh")
  skip_if(!nzchar(sh), "no sh")
  lib <- dirname(system.file(package = "Olvara"))
  script <- tempfile(fileext = ".R")
  writeLines(c(
    'invisible(loadNamespace("Olvara"))',
    'z <- list(scores = 1, slopes = 2, offsets = 3, variances = 4)',
    'msg <- tryCatch({',
    '  z <- .C("XPN_MLE_C_C", block_means = 0, scores = 1, slopes = 2, offsets = 3,',
    '          variances = 4, block_vars = 0, n_rows = as.integer(2^28), n_groups = 0L,',
    '          n_total = 1L, group_sizes = 0L, PACKAGE = "Olvara")',
    '  "no error"',
    '}, error = conditionMessage)',
    'cat(msg, "\\n", sep = "")',
    'cat(unlist(z[c("scores", "slopes", "offsets", "variances")]), "\\n")'), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  # 2^28 rows need a buffer of 3 * 2^28 doubles, 6 GiB; the cap is 3 GiB.
  cmd <- sprintf("ulimit -v 3145728 && R_LIBS=%s exec %s --vanilla %s",
                 shQuote(lib), shQuote(rscript), shQuote(script))
  out <- suppressWarnings(system2(sh, c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE))
  expect_match(out[1], "cannot allocate", fixed = TRUE)
  expect_identical(trimws(out[2]), "1 2 3 4")
})
