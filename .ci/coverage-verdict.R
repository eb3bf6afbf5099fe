# The verdict of .ci/coverage on the line counts of its builds (one table
# each, "file<TAB>line<TAB>count", given after the allow-list): prints the
# coverage of every file of src/ over all builds and each uncovered line;
# exits 1 if a line of src/ is covered by no build and not listed in the
# allow-list (the first argument) with the reason no test can reach it.
args <- commandArgs(trailingOnly = TRUE)
allow_file <- args[1]
read_counts <- function(f)
  if (file.exists(f) && file.size(f) > 0)
    read.delim(f, header = FALSE, col.names = c("file", "line", "count"),
               colClasses = c("character", "integer", "numeric"))
df <- do.call(rbind, lapply(args[-1], read_counts))
if (is.null(df)) {
  cat("no line counts from any coverage build\n")
  quit(status = 1)
}
# A line is covered when any build, in any copy of it (template instances,
# headers included by several objects), ran it.
lines <- aggregate(count ~ file + line, data = df, FUN = max)

pct <- function(rows) sprintf("%.2f%% of %d lines", 100 * mean(rows$count > 0), nrow(rows))
cat("line coverage of src/:", pct(lines), "\n")
for (f in sort(unique(lines$file))) cat(sprintf("  %-28s %s\n", f, pct(lines[lines$file == f, ])))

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

zero <- lines[lines$count == 0, ]
zero <- zero[order(zero$file, zero$line), ]
bad <- 0
for (i in seq_len(nrow(zero))) {
  f <- zero$file[i]; ln <- zero$line[i]
  known <- paste(f, ln) %in% allowed
  if (!known) bad <- bad + 1
  why <- if (known) allow$reason[match(paste(f, ln), allowed)] else "NOT COVERED"
  cat(sprintf("uncovered %s:%d  %s\n    -> %s\n", f, ln, trimws(readLines(f)[ln]), why))
}
if (bad > 0) {
  cat(sprintf(paste("%d line(s) of src/ are not covered by any test: add a test that",
                    "runs them, or list them in %s with the reason no test can.\n"),
              bad, allow_file))
  quit(status = 1)
}
