# The suite, or the test files whose names (without "test-" and ".R") match
# the regular expression in OLVARA_TEST_FILTER, against the installed
# package. Prints "N passed, M failed" like tools/test.R.
filter <- Sys.getenv("OLVARA_TEST_FILTER")
results <- testthat::test_dir("tests/testthat", package = "Olvara",
                              load_package = "installed", reporter = "summary",
                              stop_on_failure = FALSE,
                              filter = if (nzchar(filter)) filter else NULL)
df <- as.data.frame(results)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0 || nrow(df) == 0) 1 else 0)
