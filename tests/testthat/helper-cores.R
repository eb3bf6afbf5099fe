# R CMD check --as-cran lets a package start at most two worker processes
# (parallel stops at a third when _R_CHECK_LIMIT_CORES_ is set): tests of
# more workers ask for them only where they may.
workers_allowed <- function(w) {
  limit <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_", ""))
  if (nzchar(limit) && limit != "false") w[w <= 2L] else w
}
