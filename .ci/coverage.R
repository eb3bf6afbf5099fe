# Line coverage of src/ and R/ by the whole test suite (covr), run from a
# clean copy of the package given as the first argument. Prints the
# coverage of every file and each uncovered line; exits 1 if a line of src/
# is uncovered and not listed in the allow-list (the second argument) with
# its reason. The third argument, a file of build variants (one line of
# preprocessor flags each, e.g. one that turns off a CPU-specific kernel),
# adds one more coverage build per line: a line counts as covered when any
# build covers it.
args <- commandArgs(trailingOnly = TRUE)
pkg <- normalizePath(args[1])
allow_file <- args[2]
variants <- ""
if (length(args) >= 3 && file.exists(args[3])) {
  extra <- trimws(readLines(args[3]))
  variants <- c(variants, extra[nzchar(extra) & !startsWith(extra, "#")])
}

tests <- normalizePath(file.path(pkg, "tests", "testthat"))
code <- sprintf(paste0("testthat::test_dir(%s, package = 'Olvara', load_package = 'installed',",
                       " reporter = 'summary', stop_on_failure = FALSE)"), deparse(tests))
df <- NULL
for (v in variants) {
  # src/Makevars sets no PKG_CPPFLAGS, so make takes it from the environment.
  Sys.setenv(PKG_CPPFLAGS = v)
  if (nzchar(v)) cat("coverage build with PKG_CPPFLAGS =", v, "\n")
  cov <- covr::package_coverage(pkg, type = "none", code = code, quiet = TRUE)
  df <- rbind(df, as.data.frame(cov))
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
if (bad > 0) {
  cat(sprintf(paste("%d line(s) of src/ are not covered by any test: add a test that",
                    "runs them, or list them in %s with the reason no test can.\n"),
              bad, allow_file))
  quit(status = 1)
}
