# Line coverage (covr) of src/ and R/ by the whole test suite on one build,
# run from a clean copy of the package given as the first argument (the
# build is R's own flags and PKG_CPPFLAGS from the environment). The suite
# is the README's command, tools/test.R, its files side by side in
# processes of their own (OLVARA_TEST_JOBS): gcov's counts accumulate in
# the copy's .gcda files across processes, and covr gathers the R-line
# counts each process leaves behind. Saves the line counts and the suite's
# verdict in the file named by the second argument, for
# .ci/coverage-verdict.R, which judges every build's counts together.
args <- commandArgs(trailingOnly = TRUE)
pkg <- normalizePath(args[1])
out <- args[2]

# No optimisation and no inlining, so that every line of an inlined helper
# is counted where it runs and a change that keeps the bits cannot hide
# lines from the count.
flags <- "-O0 -fno-inline -fno-inline-functions -fno-inline-small-functions --coverage"
cflags <- c("CFLAGS", "CXXFLAGS", "CXX1XFLAGS", "CXX11FLAGS", "CXX14FLAGS", "CXX17FLAGS",
            "CXX20FLAGS")
options(covr.flags = c(setNames(rep(flags, length(cflags)), cflags),
                       FFLAGS = "-O0 --coverage", FCFLAGS = "-O0 --coverage",
                       FLIBS = "-lgcov", LDFLAGS = "--coverage"))

# gcov marks the count of a line that has blocks which never ran with a
# "*" ("1161*:"), and covr does not read such counts: it would drop the
# line's total and keep only the counts of the template copies that never
# ran it, so a line that runs would count as uncovered. gcov is called
# through a wrapper that removes the mark from its output.
gcov <- Sys.which("gcov")
if (!nzchar(gcov)) stop("gcov not found")
wrapper <- tempfile("gcov-")
writeLines(c("#!/bin/sh",
             sprintf("'%s' \"$@\" || exit $?", gcov),
             "find . -name '*.gcov' -exec sed -i -E 's/^( *[0-9]+)[*]:/\\1:/' {} +"),
           wrapper)
Sys.chmod(wrapper, "0755")
options(covr.gcov = wrapper)

# The suite's verdict counts too: a build that covers a line but fails a
# test fails the step. The suite runs from the package copy, whose tests are
# those being measured.
log <- tempfile("suite-", fileext = ".log")
status_file <- tempfile("status-")
code <- sprintf(paste0(
  "setwd(%s); s <- system2(file.path(R.home('bin'), 'Rscript'), 'tools/test.R',",
  " stdout = %s, stderr = %s); writeLines(as.character(s), %s)"),
  deparse(pkg), deparse(log), deparse(log), deparse(status_file))
v <- Sys.getenv("PKG_CPPFLAGS")
build <- if (nzchar(v)) paste("with PKG_CPPFLAGS =", v) else "(default)"
cov <- covr::package_coverage(pkg, type = "none", code = code, quiet = TRUE)
df <- as.data.frame(cov)
df$file <- sub(paste0("^", pkg, "/"), "", df$filename)
status <- if (file.exists(status_file)) as.integer(readLines(status_file)) else NA
suite <- if (file.exists(log)) readLines(log) else "the suite did not run"
# The suite's report without its progress lines: failures, then the closing line.
report <- suite[!grepl("^[a-z0-9-]+: [.]*$|^test-.*: [0-9]+ passed, 0 failed, ", suite)]
saveRDS(list(build = build, lines = df[c("file", "first_line", "value")],
             passed = identical(status, 0L), report = report), out)
