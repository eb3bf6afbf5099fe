# R CMD check --as-cran lets a package start at most two worker processes
# (parallel stops at a third when _R_CHECK_LIMIT_CORES_ is set): tests of
# more workers ask for them only where they may.
workers_allowed <- function(w) {
  limit <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_", ""))
  if (nzchar(limit) && limit != "false") w[w <= 2L] else w
}

# Socket and fork clusters listen on parallel's default port, which parallel
# draws once, when it is loaded, from the session's random stream. A test
# that calls set.seed() before its first cluster would give every process
# that runs it the same port, so two processes running the same file at
# once (the suites of two builds side by side) would collide. Each test
# process names a port of its own, from its process id, before parallel is
# loaded (the package loads it only when it first makes a cluster).
if (!isNamespaceLoaded("parallel"))
  Sys.setenv(R_PARALLEL_PORT = 11000L + Sys.getpid() %% 50000L)
