# Speed of ckmeans_c per pass against stats::kmeans's Lloyd kernel and
# amap::Kmeans, in one process, same data, same starting centres.
#
#   R_LIBS=<library with Olvara> Rscript bench/kmeans.R [quick]
#   R_LIBS=<library with Olvara> Rscript bench/kmeans.R whole [quick] [sections]  (the whole call;
#     sections: any of fixed calls seeding cl slices interrupt passes starts20,
#     all when none; add `python` for scikit-learn's KMeans beside the
#     passes split over workers)
#
# "Per pass" is the marginal cost of a pass: (time of a T-pass call - time
# of a 1-pass call) / (passes run - 1), so R's .C copying cancels. The data
# are standard normal noise, without cluster structure, so that the calls run all
# their passes (the passes actually run are read from each result and
# used). Terms per cycle = n * p * k / (seconds per pass * clock), against
# the per-core limits of the exact loops: 4 for code 2, 8 for codes 1 and
# 4, 8/3 for code 3.
suppressPackageStartupMessages({
  library(bench)
  library(amap)
})
invisible(loadNamespace("Olvara"))

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
runs <- if (quick) 3L else 9L

# --- the whole call (Rscript bench/kmeans.R whole [quick]) -----------------
# ckmeans() as a user calls it, against stats::kmeans (Lloyd and
# Hartigan-Wong), amap::Kmeans and ClusterR (KMeans_rcpp, KMeans_arma), from
# the same starting centres for the same 10 passes, one process, the
# contenders in turn (one timing of each per round, medians over the rounds).
# Also: the fixed cost of a call, k-means++ seeding, parallel starts and
# the time from an interrupt to the return. Ratios > 1: ckmeans() faster.
# ClusterR runs with one OpenMP thread, as ckmeans() runs on one core (the
# script restarts itself with OMP_NUM_THREADS=1: OpenMP reads it when R
# starts).
whole_call_bench <- function(rounds, sections) {
  want <- function(s) !length(sections) || s %in% sections
  have_clusterr <- requireNamespace("ClusterR", quietly = TRUE)
  if (!have_clusterr) cat("(ClusterR not installed: its columns are skipped)\n")
  quiet <- function(expr) suppressWarnings(suppressMessages(expr))
  # Medians of each of fs (named functions), timed in turn, `rounds` rounds.
  in_turn <- function(fs, rounds) {
    for (f in fs) f()  # warm up
    t <- matrix(NA_real_, rounds, length(fs), dimnames = list(NULL, names(fs)))
    for (r in seq_len(rounds)) for (nm in names(fs)) {
      t0 <- bench::hires_time()
      fs[[nm]]()
      t[r, nm] <- as.numeric(bench::hires_time() - t0)
    }
    apply(t, 2, stats::median)
  }
  # small calls: many per timing, about 0.2 s of ckmeans() each
  reps_for <- function(n, p) max(1L, as.integer(1e5 / (n * p)))
  times <- function(f, reps) { force(f); function() for (i in seq_len(reps)) f() }
  ncall <- function(x, cc, iter) {
    k <- nrow(cc)
    .C("ckmeans_c", data = x, n_points = nrow(x), n_dims = ncol(x), centres = cc,
       n_clusters = k, labels = integer(nrow(x)), max_iter = as.integer(iter),
       sizes = integer(k), within_ss = double(k), metric = 2L, NAOK = TRUE,
       PACKAGE = "Olvara")
  }

  if (want("fixed")) {
  cat("\n== Fixed cost: (1-pass ckmeans() - one native pass) / (.C call with max_iter = 0)\n")
  for (sh in list(c(20000, 50, 10), c(1e6, 20, 10))) {
    set.seed(1)
    x <- matrix(rnorm(sh[1] * sh[2]), sh[1]); cc <- x[seq_len(sh[3]), ]
    t <- in_turn(list(
      call0 = function() ncall(x, cc, 0L),
      call1 = function() ncall(x, cc, 1L),
      ckmeans1 = function() quiet(Olvara::ckmeans(x, cc, iter.max = 1L))), rounds)
    fixed <- t[["ckmeans1"]] - (t[["call1"]] - t[["call0"]])
    cat(sprintf("%7d x %3d: .C copy+call %7.1f ms, ckmeans(iter.max = 1) %7.1f ms, fixed cost %7.1f ms = %.2fx  (target <= 2x)\n",
                sh[1], sh[2], 1e3 * t[["call0"]], 1e3 * t[["ckmeans1"]], 1e3 * fixed,
                fixed / t[["call0"]]))
  }

  }

  if (want("calls")) {
  cat("\n== Whole call, 10 passes from the same centres (peer time / ckmeans time)\n")
  cat(sprintf("%-30s %10s %8s %8s %8s %8s %8s\n", "shape", "ckmeans", "Lloyd",
              "H-W", "amap", "rcpp", "arma"))
  # noise (no call settles in 10 passes, so ckmeans() and kmeans() also
  # warn), and for the smallest shape also three separated groups, where
  # every contender settles within the 10 passes
  shapes <- list(c(20000, 50, 10), c(200000, 10, 8), c(1000, 1000, 5), c(100, 4, 3),
                 c(100, 4, 3, 1))
  for (sh in shapes) {
    set.seed(2)
    grouped <- length(sh) > 3L
    x <- matrix(rnorm(sh[1] * sh[2]), sh[1])
    if (grouped) x <- x + 6 * (seq_len(sh[1]) %% 3)
    cc <- x[sample(sh[1], sh[3]), ]
    if (grouped) cc <- x[1:3, ]
    reps <- reps_for(sh[1], sh[2])
    fs <- list(
      ckmeans = function() quiet(Olvara::ckmeans(x, cc, iter.max = 10L)),
      Lloyd = function() quiet(stats::kmeans(x, cc, iter.max = 10L, algorithm = "Lloyd")),
      HW = function() quiet(stats::kmeans(x, cc, iter.max = 10L)),
      amap = function() quiet(amap::Kmeans(x, cc, iter.max = 10L, method = "euclidean")))
    if (have_clusterr) fs <- c(fs, list(
      rcpp = function() ClusterR::KMeans_rcpp(x, sh[3], num_init = 1, max_iters = 10,
                                              CENTROIDS = cc, tol = .Machine$double.xmin),
      arma = function() ClusterR::KMeans_arma(x, sh[3], n_iter = 10,
                                              seed_mode = "keep_existing", CENTROIDS = cc)))
    t <- in_turn(lapply(fs, times, reps), rounds) / reps
    r <- t[["ckmeans"]]
    cell <- function(nm) if (nm %in% names(t)) sprintf("%7.2fx", t[[nm]] / r) else "      --"
    cat(sprintf("%-30s %8.3fms %8s %8s %8s %8s %8s\n",
                sprintf("%d x %d, k = %d%s", sh[1], sh[2], sh[3],
                        if (grouped) ", groups" else ", noise"), 1e3 * r,
                cell("Lloyd"), cell("HW"), cell("amap"), cell("rcpp"), cell("arma")))
  }
  cat("(targets: Lloyd >= 4x at the first two shapes; rcpp >= 1.5x, arma >= 1x at all)\n")

  }

  if (want("seeding")) {
  cat("\n== k-means++ seeding, 200000 x 10, k = 50\n")
  set.seed(3)
  x <- matrix(rnorm(2e6), 2e5)
  fs <- list(ours = function() Olvara:::seed_plus_plus(x, 50L, 2L))
  if (have_clusterr) fs <- c(fs, list(
    rcpp_pp = function() ClusterR::KMeans_rcpp(x, 50, num_init = 1, max_iters = 1,
                                               initializer = "kmeans++"),
    rcpp_random = function() ClusterR::KMeans_rcpp(x, 50, num_init = 1, max_iters = 1,
                                                   initializer = "random")))
  t <- in_turn(fs, max(3L, rounds %/% 2L))
  if (have_clusterr) {
    theirs <- t[["rcpp_pp"]] - t[["rcpp_random"]]
    cat(sprintf("ours %.0f ms; ClusterR's (kmeans++ minus random start, 1 pass each) %.0f ms: %.2fx (target >= 1x)\n",
                1e3 * t[["ours"]], 1e3 * theirs, theirs / t[["ours"]]))
  } else cat(sprintf("ours %.0f ms\n", 1e3 * t[["ours"]]))

  }

  if (.Platform$OS.type == "unix" && want("cl")) {
    cat("\n== nstart = 20, cl = 4 against sequential (sequential time / parallel time)\n")
    for (sh in list(c(20000, 50, 10), c(200000, 10, 8))) {
      set.seed(4)
      x <- matrix(rnorm(sh[1] * sh[2]), sh[1])
      for (init in c("random", "kmeans++")) {
        run <- function(cl) { set.seed(5); quiet(Olvara::ckmeans(x, sh[3], nstart = 20L, init = init, cl = cl)) }
        same <- identical(run(NULL), run(4L))
        t <- in_turn(list(seq = function() run(NULL), par = function() run(4L)),
                     max(3L, rounds %/% 3L))
        cat(sprintf("%d x %d, k = %d, %-8s: %.2fx (%.0f ms vs %.0f ms), identical: %s  (target >= 2.5x)\n",
                    sh[1], sh[2], sh[3], init, t[["seq"]] / t[["par"]],
                    1e3 * t[["seq"]], 1e3 * t[["par"]], same))
      }
    }

  }
  if (.Platform$OS.type == "unix" && want("passes")) {
    cat("\n== One start, the passes split by rows: cl = 8 against one core (and scikit-learn KMeans, lloyd, 8 threads, timed inside Python, with `python`)\n")
    py <- "python" %in% args
    shapes <- list(c(1e4, 200, 1000, 2), c(1e4, 2000, 20, 5), c(1e6, 50, 100, 2),
                   c(NA, NA, 50, 10), c(1e5, 10, 1000, 5))
    for (sh in shapes) {
      set.seed(8)
      x <- if (is.na(sh[1])) {
        if (!requireNamespace("ALL", quietly = TRUE) || !requireNamespace("Biobase", quietly = TRUE)) next
        e <- new.env(); utils::data("ALL", package = "ALL", envir = e)
        Biobase::exprs(e$ALL)
      } else matrix(rnorm(sh[1] * sh[2]), sh[1])
      dimnames(x) <- NULL
      cc <- x[sample(nrow(x), sh[3]), ]
      iter <- as.integer(sh[4])
      one <- function() quiet(Olvara::ckmeans(x, cc, iter.max = iter))
      par8 <- function() quiet(Olvara::ckmeans(x, cc, iter.max = iter, cl = 8L))
      same <- identical(one(), par8())
      fs <- list(one = one, par8 = par8)
      if (py) {
        dir <- tempfile("kmpeer"); dir.create(dir)
        writeBin(as.double(t(x)), file.path(dir, "x.bin"))
        writeBin(as.double(t(cc)), file.path(dir, "c.bin"))
        script <- file.path(dir, "peer.py")
        writeLines(c(
          "import sys, time, numpy as np, warnings",
          "from threadpoolctl import threadpool_limits",
          "from sklearn.cluster import KMeans",
          "warnings.simplefilter('ignore')",
          "n, p, k, it = map(int, sys.argv[1:5])",
          "x = np.fromfile(sys.argv[5] + '/x.bin').reshape(n, p)",
          "c = np.fromfile(sys.argv[5] + '/c.bin').reshape(k, p)",
          "with threadpool_limits(8):",
          "    KMeans(k, init=c, n_init=1, max_iter=it, tol=0, algorithm='lloyd').fit(x)",
          "    t0 = time.perf_counter()",
          "    KMeans(k, init=c, n_init=1, max_iter=it, tol=0, algorithm='lloyd').fit(x)",
          "    print(time.perf_counter() - t0)"), script)
        py_secs <- NA_real_
        # Debian's python3, which has python3-sklearn, before any other
        python <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else "python3"
        fs$sklearn8 <- function() {
          out <- system2(python, c(script, nrow(x), ncol(x), nrow(cc), iter, dir),
                         stdout = TRUE, env = "OMP_NUM_THREADS=8")
          py_secs <<- c(py_secs, as.numeric(out[length(out)]))
        }
      }
      t <- in_turn(fs, max(3L, rounds %/% 3L))
      line <- sprintf("%6d x %4d x %4d, %2d passes: one core %.3f s, cl = 8 %.3f s: %.2fx, identical: %s",
                      nrow(x), ncol(x), nrow(cc), iter, t[["one"]], t[["par8"]],
                      t[["one"]] / t[["par8"]], same)
      if (py) {
        sk <- stats::median(py_secs, na.rm = TRUE)
        line <- paste0(line, sprintf("; sklearn 8 threads %.3f s: %.2fx (target >= 1.5x)", sk, sk / t[["par8"]]))
      }
      cat(line, "\n")
    }
  }
  if (.Platform$OS.type == "unix" && want("starts20")) {
    cat("\n== nstart = 20 on 8 forked workers against sequential (starts of >= 50 ms)\n")
    for (sh in list(c(2e5, 20, 50), c(1e6, 10, 20))) {
      set.seed(4)
      x <- matrix(rnorm(sh[1] * sh[2]), sh[1])
      run <- function(cl) { set.seed(5); quiet(Olvara::ckmeans(x, sh[3], nstart = 20L, cl = cl)) }
      same <- identical(run(NULL), run(8L))
      t <- in_turn(list(seq = function() run(NULL), par = function() run(8L)), max(3L, rounds %/% 5L))
      cat(sprintf("%7d x %3d, k = %3d: %.2fx (%.2f s vs %.2f s, %.0f ms a start), identical: %s  (target >= 6x)\n",
                  sh[1], sh[2], sh[3], t[["seq"]] / t[["par"]], t[["seq"]], t[["par"]],
                  1e3 * t[["seq"]] / 20, same))
    }
  }
  if (.Platform$OS.type == "unix" && want("slices")) {
    cat("\n== The cost of running the passes in slices (sliced / one .C call, the same passes)\n")
    for (sh in list(c(20000, 50, 100), c(1e6, 20, 20))) {
      set.seed(7)
      x <- matrix(rnorm(sh[1] * sh[2]), sh[1]); cc <- x[seq_len(sh[3]), ]
      x[, 1] <- x[, 1] * 300  # a long first axis: the passes settle late
      # slices as long as ckmeans() makes them, five of them
      t1 <- (system.time(ncall(x, cc, 11L))[["elapsed"]] -
             system.time(ncall(x, cc, 1L))[["elapsed"]]) / 10
      m <- as.integer(max(1, floor(Olvara:::slice_budget(x) / max(t1, 1e-4))))
      iter <- 5L * m
      ran <- min(ncall(x, cc, iter)$max_iter, iter)
      # a run that settles sooner: stopped a pass before it settles
      if (ran < iter) iter <- ran <- max(1L, ran - 1L)
      t <- in_turn(list(one = function() ncall(x, cc, iter),
                        sliced = function() Olvara:::run_passes(cc, x, iter, 2L, slice = m)),
                   if (sh[1] < 1e6) 9L else 3L)
      cat(sprintf("%7d x %3d, k = %3d, %d passes in slices of %d passes: one call %.2f s, in slices %.2f s: %+.1f%%  (target <= 5%% at 20000 x 50)\n",
                  sh[1], sh[2], sh[3], ran, m, t[["one"]], t[["sliced"]],
                  100 * (t[["sliced"]] / t[["one"]] - 1)))
    }

  }
  if (.Platform$OS.type == "unix" && want("interrupt")) {
    cat("\n== From an interrupt (SIGINT) or a time limit to the return\n")
    for (sh in list(c(200000, 10, 50), c(1e6, 20, 50), c(20000, 500, 200))) {
      set.seed(6)
      x <- matrix(rnorm(sh[1] * sh[2]), sh[1]); cc <- x[seq_len(sh[3]), ]
      at <- 1.5
      long <- function() quiet(Olvara::ckmeans(x, cc, iter.max = 1e6L))
      system(sprintf("(sleep %g; kill -INT %d) >/dev/null 2>&1 &", at, Sys.getpid()))
      t0 <- proc.time()[["elapsed"]]
      tryCatch(long(), interrupt = function(e) NULL)
      late_int <- proc.time()[["elapsed"]] - t0 - at
      # a call that settled before the signal: let the signal pass here
      if (late_int < 0) tryCatch(Sys.sleep(1 - late_int), interrupt = function(e) NULL)
      t0 <- proc.time()[["elapsed"]]
      setTimeLimit(elapsed = at, transient = TRUE)
      try(long(), silent = TRUE)
      setTimeLimit()
      late_lim <- proc.time()[["elapsed"]] - t0 - at
      late <- function(s) if (s < 0) "(settled first)" else sprintf("+ %.2f s", s)
      # R acts on the signal between passes: never sooner than one pass
      one_pass <- system.time(ncall(x, cc, 1L))[["elapsed"]] - system.time(ncall(x, cc, 0L))[["elapsed"]]
      cat(sprintf("%7d x %3d, k = %3d: SIGINT %s, time limit %s (one pass %.2f s; target about 1 s)\n",
                  sh[1], sh[2], sh[3], late(late_int), late(late_lim), one_pass))
    }
  }
}
if ("whole" %in% args) {
  if (Sys.getenv("OMP_NUM_THREADS") != "1") {
    Sys.setenv(OMP_NUM_THREADS = "1")
    file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])
    quit(save = "no", status = system2(file.path(R.home("bin"), "Rscript"),
                                       c(shQuote(file), args)))
  }
  whole_call_bench(if (quick) 5L else 15L,
                   intersect(args, c("fixed", "calls", "seeding", "cl", "slices", "interrupt",
                                     "passes", "starts20")))
  quit(save = "no")
}

# --- the clock ---------------------------------------------------------
# A chain of dependent integer adds runs at one add per cycle on any
# x86-64 core; timing it gives the clock the kernels actually ran at.
clock_hz <- function() {
  if (!grepl("x86_64|amd64", R.version$arch)) return(NA_real_)
  dir <- tempfile("clock")
  dir.create(dir)
  src <- file.path(dir, "clock.c")
  writeLines(c(
    "void chain(int *reps, double *out) {",
    "  unsigned long x = 0;",
    "  for (long r = 0; r < *reps; ++r) {",
    "    for (int i = 0; i < 1000; ++i) {",
    "      __asm__ volatile(\"add $1, %0\\n\\tadd $1, %0\\n\\tadd $1, %0\\n\\tadd $1, %0\\n\\t\"",
    "                       \"add $1, %0\\n\\tadd $1, %0\\n\\tadd $1, %0\\n\\tadd $1, %0\" : \"+r\"(x));",
    "    }",
    "  }",
    "  *out = (double)x;",
    "}"), src)
  ok <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", shQuote(src)),
                stdout = FALSE, stderr = FALSE)
  so <- sub("\\.c$", .Platform$dynlib.ext, src)
  if (ok != 0 || !file.exists(so)) return(NA_real_)
  dll <- dyn.load(so)
  on.exit(dyn.unload(so))
  reps <- 200000L  # 1.6e9 adds
  t <- median(replicate(5, system.time(.C("chain", reps, double(1)))[["elapsed"]]))
  reps * 8000 / t
}

# --- the routines ------------------------------------------------------
olvara_call <- function(x, centres, iter, metric) {
  n <- nrow(x); k <- nrow(centres)
  z <- .C("ckmeans_c", x, n, ncol(x), centers = centres, k,
          labels = integer(n), iter = as.integer(iter), sizes = integer(k),
          wss = double(k), metric = as.integer(metric),
          NAOK = TRUE, PACKAGE = "Olvara")
  z$iter
}

# As stats::kmeans(algorithm = "Lloyd") calls it.
lloyd_call <- function(x, centres, iter) {
  m <- nrow(x); p <- ncol(x); k <- nrow(centres)
  z <- .C(stats:::C_kmeans_Lloyd, x, m, p, centers = centres, k,
          c1 = integer(m), iter = as.integer(iter), nc = integer(k),
          wss = double(k))
  z$iter
}

# amap::Kmeans does not return its pass count; it warns when it did not
# converge, that is when all `iter` passes ran (count iter + 1).
amap_call <- function(x, centres, iter, method) {
  all_ran <- FALSE
  withCallingHandlers(
    amap::Kmeans(x, centres, iter.max = iter, method = method),
    warning = function(w) {
      if (grepl("did not converge", conditionMessage(w))) all_ran <<- TRUE
      invokeRestart("muffleWarning")
    })
  if (all_ran) iter + 1L else iter
}

# Passes actually run by a call with limit `iter` that returned count `cnt`.
passes_run <- function(cnt, iter) min(cnt, iter)

# Seconds per pass of f(iter), marginal between 1 pass and `iter` passes.
# bench::mark() times all runs of one expression before the other, so a
# change in the load of a shared host between the two skews the difference:
# `rounds` rounds take turns, and the medians of all their runs are used.
per_pass <- function(f, iter, rounds = 1L) {
  c1 <- f(1L); cT <- f(iter)
  times <- list(one = NULL, many = NULL)
  for (r in seq_len(rounds)) {
    m <- bench::mark(one = f(1L), many = f(iter), iterations = runs,
                     check = FALSE, filter_gc = FALSE)
    times$one <- c(times$one, as.numeric(m$time[[1]]))
    times$many <- c(times$many, as.numeric(m$time[[2]]))
  }
  t <- c(stats::median(times$one), stats::median(times$many))
  extra <- passes_run(cT, iter) - passes_run(c1, 1L)
  if (cT <= iter) message(sprintf("  (settled after %d of %d passes)", cT, iter))
  if (extra < 1) return(NA_real_)
  (t[2] - t[1]) / extra
}

shapes <- list(
  list(n = 20000L, p = 50L, k = 10L),
  list(n = 5000L, p = 200L, k = 30L),
  list(n = 100000L, p = 20L, k = 25L),
  list(n = 2048L, p = 64L, k = 16L)
)
metric_names <- c("pearson", "euclidean", "manhattan", "absolutepearson")
limit <- c(8, 4, 8 / 3, 8)
peer_of <- list(
  list(name = "amap pearson", f = function(x, c, i) amap_call(x, c, i, "pearson"), iter = 4L),
  list(name = "stats Lloyd", f = lloyd_call, iter = 11L),
  list(name = "amap manhattan", f = function(x, c, i) amap_call(x, c, i, "manhattan"), iter = 4L),
  list(name = "amap pearson", f = function(x, c, i) amap_call(x, c, i, "pearson"), iter = 4L)
)

hz <- clock_hz()
cat(sprintf("Clock: %s\n", if (is.na(hz)) "unknown" else sprintf("%.2f GHz (dependent-add chain)", hz / 1e9)))
cat(sprintf("R %s, %s; median of %d runs per call (ours: %d, in 3 rounds that take turns)\n\n",
            getRversion(), R.version$platform, runs, 3L * runs))

set.seed(20261222)
rows <- list()
for (sh in shapes) {
  x <- matrix(rnorm(sh$n * sh$p), sh$n, sh$p)
  centres <- x[sample(sh$n, sh$k), , drop = FALSE]
  cat(sprintf("== %d x %d, k = %d\n", sh$n, sh$p, sh$k))
  cat(sprintf("%-16s %12s %16s %12s %9s %12s %9s\n", "metric", "ours ms/pass",
              "peer", "peer ms/pass", "ratio", "terms/cycle", "of limit"))
  peer_time <- list()  # amap pearson serves codes 1 and 4: time it once
  for (code in 1:4) {
    ours <- per_pass(function(i) olvara_call(x, centres, i, code), 21L, rounds = 3L)
    peer <- peer_of[[code]]
    if (is.null(peer_time[[peer$name]]))
      peer_time[[peer$name]] <- per_pass(function(i) peer$f(x, centres, i), peer$iter)
    theirs <- peer_time[[peer$name]]
    tpc <- sh$n * sh$p * sh$k / (ours * hz)
    cat(sprintf("%-16s %12.3f %16s %12.3f %8.1fx %12.2f %8.0f%%\n", metric_names[code],
                ours * 1e3, peer$name, theirs * 1e3, theirs / ours, tpc,
                100 * tpc / limit[code]))
    rows[[length(rows) + 1]] <- data.frame(n = sh$n, p = sh$p, k = sh$k, code = code,
                                           ratio = theirs / ours, of_limit = tpc / limit[code])
  }
  cat("\n")
}
res <- do.call(rbind, rows)

pick <- function(n, p, k, code) res[res$n == n & res$p == p & res$k == k & res$code == code, ]
line <- function(what, got, target, unit = "x") {
  cat(sprintf("%-58s measured %7.1f%s  target >= %g%s  %s\n", what, got, unit, target,
              unit, if (!is.na(got) && got >= target) "met" else "NOT met"))
}
cat("Targets\n")
line("code 2, 20000 x 50, k = 10 vs stats Lloyd", pick(20000, 50, 10, 2)$ratio, 7)
line("code 2, 5000 x 200, k = 30 vs stats Lloyd", pick(5000, 200, 30, 2)$ratio, 9)
line("code 1, 20000 x 50, k = 10 vs amap pearson", pick(20000, 50, 10, 1)$ratio, 100)
line("code 4, 20000 x 50, k = 10 vs amap pearson", pick(20000, 50, 10, 4)$ratio, 100)
line("code 3, 20000 x 50, k = 10 vs amap manhattan", pick(20000, 50, 10, 3)$ratio, 35)
for (i in seq_len(nrow(res))) {
  r <- res[i, ]
  line(sprintf("code %d, %d x %d, k = %d: share of the compute limit", r$code, r$n, r$p, r$k),
       100 * r$of_limit, 50, "%")
}

# --- wide rows ---------------------------------------------------------
# Cost per term (n * p * k) of a pass for rows much longer than the
# kernels' copy buffer, as a ratio to p = 256 at the same n and k: 20000
# rows of noise with k = 10, and 128 rows with k = 4 (samples clustered by
# their genes, up to 128 x 12625). 128 rows of noise settle within two or
# three passes, so those rows lie along a half circle in a random plane,
# with a little noise, and start from their first k rows: their clusters
# creep along the arc for many passes. A shape's many-pass call stops one
# pass before the one that settles, so that every pass it runs changes
# labels and moves the centres. The shapes take turns round by round.
# Self-contained: it uses nothing defined above.
local({
  wide_runs <- if ("quick" %in% commandArgs(trailingOnly = TRUE)) 2L else 3L
  wide_rounds <- 2L
  wide_call <- function(x, centres, iter, metric) {
    n <- nrow(x); k <- nrow(centres)
    .C("ckmeans_c", x, n, ncol(x), centers = centres, k, labels = integer(n),
       iter = as.integer(iter), sizes = integer(k), wss = double(k),
       metric = as.integer(metric), NAOK = TRUE, PACKAGE = "Olvara")$iter
  }
  wide_arc <- function(n, p) {
    u <- rnorm(p); w <- rnorm(p); t <- pi * (seq_len(n) - 1) / n
    10 * (outer(cos(t), u) + outer(sin(t), w)) + matrix(rnorm(n * p, sd = 0.1), n)
  }
  set.seed(20261225)
  wide_shapes <- list(
    list(n = 20000L, p = 256L, k = 10L), list(n = 20000L, p = 2000L, k = 10L),
    list(n = 128L, p = 256L, k = 4L), list(n = 128L, p = 2000L, k = 4L),
    list(n = 128L, p = 12625L, k = 4L))
  for (i in seq_along(wide_shapes)) {
    sh <- wide_shapes[[i]]
    if (sh$n < 1000L) {
      sh$x <- wide_arc(sh$n, sh$p)
      sh$centres <- sh$x[seq_len(sh$k), , drop = FALSE]
    } else {
      sh$x <- matrix(rnorm(sh$n * sh$p), sh$n)
      sh$centres <- sh$x[sample(sh$n, sh$k), , drop = FALSE]
    }
    wide_shapes[[i]] <- sh
  }
  cat(sprintf("Wide rows: ns per term of a pass, ratio to p = 256 at the same n and k\n"))
  cat(sprintf("(median of %d runs per call, %d rounds that take turns)\n", wide_runs, wide_rounds))
  for (code in 1:4) {
    limit <- vapply(wide_shapes, function(sh) {
      settles <- wide_call(sh$x, sh$centres, 21L, code)
      if (settles <= 21L) max(settles - 1L, 2L) else 21L
    }, integer(1))
    times <- matrix(list(), length(wide_shapes), 2)
    ran <- integer(length(wide_shapes))
    for (r in seq_len(wide_rounds)) {
      for (i in seq_along(wide_shapes)) {
        sh <- wide_shapes[[i]]
        m <- bench::mark(one = wide_call(sh$x, sh$centres, 1L, code),
                         many = ran[i] <- wide_call(sh$x, sh$centres, limit[i], code),
                         iterations = wide_runs, check = FALSE, filter_gc = FALSE)
        times[[i, 1]] <- c(times[[i, 1]], as.numeric(m$time[[1]]))
        times[[i, 2]] <- c(times[[i, 2]], as.numeric(m$time[[2]]))
      }
    }
    cat(sprintf("code %d\n", code))
    base <- NA_real_
    for (i in seq_along(wide_shapes)) {
      sh <- wide_shapes[[i]]
      extra <- min(ran[i], limit[i]) - 1L
      per_term <- if (extra >= 1L)
        (stats::median(times[[i, 2]]) - stats::median(times[[i, 1]])) / extra /
          (as.double(sh$n) * sh$p * sh$k) else NA_real_
      if (sh$p == 256L) base <- per_term
      cat(sprintf("  %6d x %5d, k = %2d: %.3f ns  %.2fx  (%d passes)\n", sh$n, sh$p, sh$k,
                  per_term * 1e9, per_term / base, extra + 1L))
    }
  }
})
