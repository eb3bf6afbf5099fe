# Line coverage of src/ and R/ by the whole test suite (covr), run from a
# clean copy of the package given as the first argument. Prints the
# coverage of every file and each uncovered line; exits 1 if a line of src/
# is uncovered and not listed in the allow-list (the second argument) with
# its reason. The third argument, a file of build variants (one line of
# preprocessor flags each, e.g. one that turns off a CPU-specific kernel),
# adds one more coverage build per line: a line counts as covered when any
# build covers it. Every build's suite must also pass.
args <- commandArgs(trailingOnly = TRUE)
pkg <- normalizePath(args[1])
allow_file <- args[2]
variants <- ""
if (length(args) >= 3 && file.exists(args[3])) {
  extra <- trimws(readLines(args[3]))
  variants <- c(variants, extra[nzchar(extra) & !startsWith(extra, "#")])
}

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

# The suite's verdicts count too: a build that covers a line but fails a
# test fails the step.
tests <- normalizePath(file.path(pkg, "tests", "testthat"))
verdict_file <- tempfile("verdicts-")
code <- sprintf(paste0(
  "r <- as.data.frame(testthat::test_dir(%s, package = 'Olvara', load_package = 'installed',",
  " reporter = 'summary', stop_on_failure = FALSE));",
  " bad <- r$failed > 0 | r$error;",
  " writeLines(c(sprintf('%%d passed, %%d failed', sum(r$passed), sum(r$failed) + sum(r$error)),",
  " sprintf('    failed: %%s: %%s', r$file[bad], r$test[bad])), %s)"),
  deparse(tests), deparse(verdict_file))
df <- NULL
failed_tests <- 0
for (v in variants) {
  # src/Makevars sets no PKG_CPPFLAGS, so make takes it from the environment.
  Sys.setenv(PKG_CPPFLAGS = v)
  cat("coverage build", if (nzchar(v)) paste("with PKG_CPPFLAGS =", v) else "(default)", "\n")
  unlink(verdict_file)
  cov <- covr::package_coverage(pkg, type = "none", code = code, quiet = TRUE)
  df <- rbind(df, as.data.frame(cov))
  verdict <- if (file.exists(verdict_file)) readLines(verdict_file) else "the suite did not finish"
  cat("  suite under coverage:", verdict[1], "\n")
  if (length(verdict) > 1) cat(verdict[-1], sep = "\n")
  if (!grepl("^[0-9]+ passed, 0 failed$", verdict[1])) failed_tests <- failed_tests + 1
}
Sys.unsetenv("PKG_CPPFLAGS")
df$file <- sub(paste0("^", pkg, "/"), "", df$filename)
src <- grepl("^src/", df$file)
rfile <- grepl("^R/", df$file) & !grepl("coverage-placeholder", df$file)

pct <- function(rows) {
  lines <- df[rows, c("file", "first_line", "value")]
  hit <- tapply(lines$value > 0, paste(lines$file, lines$first_line), any)
  if (length(hit) == 0) return("no lines")
  sprintf("%.2f%% of %d lines", 100 * mean(hit), length(hit))
}
cat("line coverage of src/:", pct(src), "\n")
cat("line coverage of R/:  ", pct(rfile), "\n")
for (f in sort(unique(df$file[src | rfile])))
  cat(sprintf("  %-28s %s\n", f, pct(df$file == f)))

# Uncovered lines: covered by no expression starting on them.
lines <- aggregate(value ~ file + first_line, data = df[src | rfile, ], FUN = max)
zero <- lines[lines$value == 0, ]
zero <- zero[order(zero$file, zero$first_line), ]

allow <- read.delim(allow_file, header = FALSE, comment.char = "#", quote = "",
                    col.names = c("file", "anchor", "offset", "reason"),
                    colClasses = c("character", "character", "integer", "character"))
allowed <- character()
for (i in seq_len(nrow(allow))) {
  text <- readLines(file.path(pkg, allow$file[i]))
  at <- which(grepl(allow$anchor[i], text, fixed = TRUE))
  if (length(at) != 1) {
    cat(sprintf("note: allow-list anchor found %d times in %s: %s\n", length(at),
                allow$file[i], allow$anchor[i]))
    next
  }
  allowed <- c(allowed, paste(allow$file[i], at + allow$offset[i]))
}

bad <- 0
for (i in seq_len(nrow(zero))) {
  f <- zero$file[i]; ln <- zero$first_line[i]
  text <- trimws(readLines(file.path(pkg, f))[ln])
  known <- paste(f, ln) %in% allowed
  if (grepl("^src/", f) && !known) bad <- bad + 1
  why <- if (known) allow$reason[match(paste(f, ln), allowed)] else
    if (grepl("^src/", f)) "NOT COVERED" else "not covered (R/: reported only)"
  cat(sprintf("uncovered %s:%d  %s\n    -> %s\n", f, ln, text, why))
}
if (failed_tests > 0)
  cat(sprintf("%d coverage build(s) failed tests (see the suite lines above).\n", failed_tests))
if (bad > 0) {
  cat(sprintf(paste("%d line(s) of src/ are not covered by any test: add a test that",
                    "runs them, or list them in %s with the reason no test can.\n"),
              bad, allow_file))
}
if (bad > 0 || failed_tests > 0) quit(status = 1)
