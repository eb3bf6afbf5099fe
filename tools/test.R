# Runs the whole test suite against the installed package, prints one line
# "N passed, M failed" and exits non-zero on any failure or error.
# Usage, from the package root: NOT_CRAN=true Rscript tools/test.R
results <- testthat::test_dir("tests/testthat", package = "Olvara",
                              load_package = "installed", reporter = "summary",
                              stop_on_failure = FALSE)
df <- as.data.frame(results)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0 || nrow(df) == 0) 1 else 0)
