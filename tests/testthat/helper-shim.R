# Builds the test-only shim once per session and exposes the library's
# routines through it.

shim_env <- new.env(parent = emptyenv())

load_shim <- function() {
  if (!is.null(shim_env$dll)) return(invisible(shim_env$dll))
  dir <- tempfile("olvara-shim-")
  dir.create(dir)
  file.copy(test_path("shim", "shim.c"), dir)
  r <- file.path(R.home("bin"), "R")
  old <- setwd(dir)
  on.exit(setwd(old))
  out <- system2(r, c("CMD", "SHLIB", "shim.c"), stdout = TRUE, stderr = TRUE)
  so <- file.path(dir, paste0("shim", .Platform$dynlib.ext))
  if (!file.exists(so)) stop("cannot build the test shim:\n", paste(out, collapse = "\n"))
  shim_env$dll <- dyn.load(so)
  invisible(shim_env$dll)
}

routine <- function(name) {
  key <- paste0("sym_", name)
  if (is.null(shim_env[[key]]))
    shim_env[[key]] <- getNativeSymbolInfo(name, PACKAGE = "Olvara")$address
  shim_env[[key]]
}

# distance("pearson", x, y, n, x_offset, y_offset, x_stride, y_stride)
distance <- function(name, x, y, n = length(x), x_offset = 0L, y_offset = 0L,
                     x_stride = 1L, y_stride = 1L) {
  load_shim()
  .Call("shim_distance", routine(name), as.double(x), as.double(y),
        as.integer(c(n, x_offset, y_offset, x_stride, y_stride)),
        PACKAGE = "shim")
}
