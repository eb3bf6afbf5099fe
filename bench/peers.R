# One start on one core against faiss (1 thread), same data, same starting
# centres, same number of passes: the five shapes of the peer comparison.
# Writes each shape's data and centres to a folder for bench/peers.py,
# then times ckmeans_c through bare .C calls in turns with the Python peer
# (run by bench/peers.sh, which alternates the two processes).
#
#   R_LIBS=<lib> Rscript bench/peers.R write <dir>
#   R_LIBS=<lib> Rscript bench/peers.R time <dir> [rounds]
args <- commandArgs(TRUE)
mode <- args[1]; dir <- args[2]
rounds <- if (length(args) >= 3) as.integer(args[3]) else 3L
shapes <- list(
  list(name = "1e4x200x1000", n = 1e4, p = 200, k = 1000, passes = 2),
  list(name = "1e4x2000x20", n = 1e4, p = 2000, k = 20, passes = 5),
  list(name = "1e6x50x100", n = 1e6, p = 50, k = 100, passes = 2),
  list(name = "ALL12625x128x50", n = 12625, p = 128, k = 50, passes = 10, all = TRUE),
  list(name = "1e5x10x1000", n = 1e5, p = 10, k = 1000, passes = 5))
if (mode == "write") {
  for (s in shapes) {
    set.seed(19)
    x <- if (isTRUE(s$all)) {
      suppressPackageStartupMessages(library(ALL)); data(ALL)
      unname(Biobase::exprs(ALL))
    } else matrix(rnorm(s$n * s$p), s$n)
    cen <- x[sample(nrow(x), s$k), , drop = FALSE]
    # Row-major for numpy: t() of the column-major matrix.
    writeBin(as.double(t(x)), file.path(dir, paste0(s$name, ".x")))
    writeBin(as.double(t(cen)), file.path(dir, paste0(s$name, ".c")))
  }
  quit(save = "no")
}
library(Olvara)
for (s in shapes) {
  n <- s$n; p <- s$p; k <- s$k
  x <- t(matrix(readBin(file.path(dir, paste0(s$name, ".x")), "double", n * p), p))
  cen <- t(matrix(readBin(file.path(dir, paste0(s$name, ".c")), "double", k * p), p))
  run <- function() .C("ckmeans_c", x, as.integer(n), as.integer(p), cen, as.integer(k),
                       integer(n), as.integer(s$passes), integer(k), double(k), 2L,
                       NAOK = TRUE, PACKAGE = "Olvara")
  r <- run()
  t <- min(replicate(rounds, system.time(run())[["elapsed"]]))
  cat(sprintf("olvara %s %.4f passes_run %d\n", s$name, t, min(r[[7]] - 1L, s$passes)))
}
