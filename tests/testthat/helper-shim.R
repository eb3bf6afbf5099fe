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

# Guard values around every array of a shim call, which passes element g of
# each vector as the routine's element 0.
with_guards <- function(args, g) {
  lapply(args, function(v) {
    pad <- if (is.integer(v)) rep(-77777L, g) else rep(-7.25e77, g)
    c(pad, v, pad)
  })
}

without_guards <- function(v, g) v[(g + 1):(length(v) - g)]

# The shim changes vectors in place, so the copy to compare with must not
# share their memory.
deep_copy <- function(x) unserialize(serialize(x, NULL))

expect_guards_intact <- function(now, before, g, label = "") {
  for (j in seq_along(now)) {
    what <- paste(label, "argument", if (is.null(names(now))) j else names(now)[j])
    expect_identical(head(now[[j]], g), head(before[[j]], g), label = what)
    expect_identical(tail(now[[j]], g), tail(before[[j]], g), label = what)
  }
}
