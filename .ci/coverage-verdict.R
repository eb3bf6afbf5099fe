# The verdict of .ci/coverage on the line counts of every coverage build
# (the files .ci/coverage.R saved, given after the allow-list): prints the
# suite's verdict on each build, the coverage of every file of src/ and R/
# over all builds and each uncovered line; exits 1 if a build's suite
# failed, or a line of src/ is covered by no build and not listed in the
# allow-list (the first argument) with its reason.
args <- commandArgs(trailingOnly = TRUE)
allow_file <- args[1]
builds <- lapply(args[-1], readRDS)

failed_tests <- 0
for (b in builds) {
  cat("coverage build", b$build, "\n")
  cat(paste0("  ", b$report), sep = "\n")
  if (!b$passed) failed_tests <- failed_tests + 1
}
df <- do.call(rbind, lapply(builds, `[[`, "lines"))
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

# Uncovered lines: covered by no expression starting on them, in no build.
lines <- aggregate(value ~ file + first_line, data = df[src | rfile, ], FUN = max)
zero <- lines[lines$value == 0, ]
zero <- zero[order(zero$file, zero$first_line), ]

allow <- read.delim(allow_file, header = FALSE, comment.char = "#", quote = "",
                    col.names = c("file", "anchor", "offset", "reason"),
                    colClasses = c("character", "character", "integer", "character"))
allowed <- character()
for (i in seq_len(nrow(allow))) {
  text <- readLines(allow$file[i])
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
  text <- trimws(readLines(f)[ln])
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
if (length(builds) == 0 || bad > 0 || failed_tests > 0) quit(status = 1)
