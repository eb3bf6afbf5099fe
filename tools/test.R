# Runs the test suite against the installed package, prints one closing line
# "N passed, M failed" and exits non-zero on any failure or error.
# Usage, from the package root: NOT_CRAN=true Rscript tools/test.R
#
# Each test file runs in an R process of its own (the tests start parallel
# clusters and send signals, which want a whole process each), as many side
# by side as OLVARA_TEST_JOBS (default: every core); a file whose process
# dies before its end counts as one failure more. Each file's report is
# printed when it ends, so reports never interleave.
#   OLVARA_TEST_FILTER  a regular expression: only the files whose names,
#                       without "test-" and ".R", match it
#   OLVARA_TEST_JOBS    how many files run at a time
# With --in-process the selected files run one after the other in this very
# process instead (for a process run under a tool, e.g. `R -d valgrind -f
# tools/test.R --args --in-process`).
args <- commandArgs(trailingOnly = TRUE)
in_process <- "--in-process" %in% args
results_file <- sub("^--results=", "", grep("^--results=", args, value = TRUE))
filter <- Sys.getenv("OLVARA_TEST_FILTER")
dir <- "tests/testthat"

closing <- function(passed, failed) {
  cat(sprintf("%d passed, %d failed\n", passed, failed))
  quit(status = if (failed > 0 || passed == 0) 1 else 0)
}

if (in_process) {
  results <- testthat::test_dir(dir, package = "Olvara", load_package = "installed",
                                reporter = "summary", stop_on_failure = FALSE,
                                filter = if (nzchar(filter)) filter else NULL)
  df <- as.data.frame(results)
  if (length(results_file)) {
    # for the runner that started this process, which prints the closing line
    saveRDS(df, results_file)
    quit(status = if (sum(df$failed) + sum(df$error) > 0) 1 else 0)
  }
  closing(sum(df$passed), sum(df$failed) + sum(df$error))
}

# The files, the largest first, so that the last to start are short and the
# processes end close together.
files <- list.files(dir, pattern = "^test-.*[.]R$")
files <- files[order(-file.size(file.path(dir, files)))]
names <- sub("^test-(.*)[.]R$", "\\1", files)
if (nzchar(filter)) {
  keep <- grepl(filter, names, perl = TRUE)
  files <- files[keep]; names <- names[keep]
}
if (length(files) == 0) {
  cat("no test file matches OLVARA_TEST_FILTER\n")
  closing(0, 0)
}
jobs <- suppressWarnings(as.integer(Sys.getenv("OLVARA_TEST_JOBS")))
if (is.na(jobs) || jobs < 1) jobs <- max(1L, parallel::detectCores(), na.rm = TRUE)

work <- tempfile("olvara-tests-")
dir.create(work)
rscript <- file.path(R.home("bin"), "Rscript")
this <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
# Runs file i in an Rscript of its own, its report and results into work/,
# and returns its exit status. It is started from a fork of this process,
# which does nothing but wait for it, so that this process keeps reaping
# its children (and their CPU time counts as this process's).
run_file <- function(i) {
  base <- file.path(work, names[i])
  system2(rscript, c(shQuote(this), "--in-process",
                     paste0("--results=", shQuote(paste0(base, ".rds")))),
          stdout = paste0(base, ".log"), stderr = paste0(base, ".log"),
          env = paste0("OLVARA_TEST_FILTER=", shQuote(paste0("^", names[i], "$"))))
}
# Prints the report of file i and returns c(passed, failed); a process that
# died before writing its results, or failed with no failure recorded, adds
# one failure.
finish <- function(i, status) {
  base <- file.path(work, names[i])
  log <- readLines(paste0(base, ".log"))
  cat(log[!grepl("^(== DONE|\u2550\u2550 DONE)|^$", log)], sep = "\n")
  df <- if (file.exists(paste0(base, ".rds"))) readRDS(paste0(base, ".rds"))
  passed <- if (is.null(df)) 0L else sum(df$passed)
  failed <- if (is.null(df)) 0L else sum(df$failed) + sum(df$error)
  if (!is.null(df))
    cat(sprintf("test-%s.R: %d passed, %d failed, %.1f s\n", names[i], passed, failed,
                sum(df$real)))
  if (is.null(df) || (!identical(status, 0L) && failed == 0)) {
    cat(sprintf("test-%s.R: its process ended with status %s, %s; one failure\n",
                names[i], format(status),
                if (is.null(df)) "before its results" else "with no failure recorded"))
    failed <- failed + 1L
  }
  c(passed, failed)
}

totals <- c(0L, 0L)
running <- list() # the waiting forks, named by pid
index <- integer() # their files, named the same
nxt <- 1L
while (nxt <= length(files) || length(running)) {
  while (nxt <= length(files) && length(running) < jobs) {
    job <- parallel::mcparallel(run_file(nxt))
    running[[as.character(job$pid)]] <- job
    index[as.character(job$pid)] <- nxt
    nxt <- nxt + 1L
  }
  done <- parallel::mccollect(running, wait = FALSE, timeout = 0.2)
  for (pid in names(done)) {
    status <- done[[pid]]
    status <- if (is.numeric(status)) as.integer(status) else NA
    totals <- totals + finish(index[[pid]], status)
    running[[pid]] <- NULL
  }
}
unlink(work, recursive = TRUE)
closing(totals[1], totals[2])
