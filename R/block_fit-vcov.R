# The covariance matrix of a block fit, dense for small fits and in blocks
# for large ones, and the standard errors without it.
#
# The covariance of all estimates is the inverse of an arrow-shaped
# information: with Ca the covariance of the scores, D the block-diagonal
# inverse of the rows' own 3 x 3 information blocks and L the rows' loadings
# on the scores (the eliminated couplings, in the data's units), it is
#
#   [ Ca        -Ca L'       ]
#   [ -L Ca     D + L Ca L'  ]
#
# Its side is 3 * rows + groups, so the dense matrix grows with the square of
# the rows (10.7 GB for 12625 rows). Every piece of it is at most linear in
# the rows except the low-rank L Ca L' between different rows, which is
# kept as a factor G with G G' = L Ca L' (rank groups - 2).

# The largest side of a covariance matrix vcov() forms: 2000^2 doubles are
# 32 MB, and forming the full matrix takes about three times that.
vcov_dense_max <- 2000L

# The six blocks of a row's 3 x 3 covariance of its slope (b), offset (c)
# and variance (s): the positions i <= j and the name of the block in the
# inverse row information (info$inv) and in row_covariance().
row_block_pairs <- list(c(1, 1, "bb"), c(1, 2, "bc"), c(1, 3, "bs"), c(2, 2, "cc"),
                        c(2, 3, "cs"), c(3, 3, "ss"))

# The full matrix, as vcov() has always formed it for small fits.
dense_vcov <- function(object) {
  fi <- fit_information(object)
  info <- fi$info
  ng <- length(object$scores); nr <- length(object$slopes)
  p <- ng + 3L * nr
  out <- matrix(NaN, p, p, dimnames = list(coef_names(object), coef_names(object)))
  Ca <- if (info$pd) score_covariance(info) else matrix(NaN, ng, ng)
  k <- fi$keep
  if (length(k) == nr) out[seq_len(ng), seq_len(ng)] <- Ca
  # rows: D^-1 + F Ca F' with F = (E_b; E_c; E_s), in the row units, then
  # scaled back by sd (slopes, offsets) and variance (variances)
  E <- info$E; inv <- info$inv; m <- length(k)
  F <- rbind(E$b, E$c, E$s)
  rows <- if (length(Ca)) F %*% Ca %*% t(F) else matrix(0, 3L * m, 3L * m)
  blk <- function(i, j) (i - 1L) * m + seq_len(m)
  for (pr in row_block_pairs) {
    i <- as.integer(pr[1]); j <- as.integer(pr[2])
    idx <- cbind(blk(i), blk(j))
    rows[idx] <- rows[idx] + inv[[pr[3]]]
    if (i != j) rows[idx[, 2:1]] <- rows[idx[, 2:1]] + inv[[pr[3]]]
  }
  scale <- c(info$sd, info$sd, info$s)
  rows <- rows * outer(scale, scale)
  cross <- -Ca %*% t(F) * rep(scale, each = ng)
  at <- c(ng + k, ng + nr + k, ng + 2L * nr + k)
  out[at, at] <- rows
  if (length(k) == nr) {
    out[seq_len(ng), at] <- cross
    out[at, seq_len(ng)] <- t(cross)
  }
  out
}

# The blocks of the covariance matrix, in memory linear in the rows. Rows
# fitted exactly, and with them the scores, get NaN as in dense_vcov().
vcov_blocks <- function(object) {
  fi <- fit_information(object)
  info <- fi$info
  nm <- coef_names(object)
  ng <- length(object$scores); nr <- length(object$slopes)
  k <- fi$keep
  all_kept <- length(k) == nr
  Ca <- if (info$pd) score_covariance(info) else matrix(NaN, ng, ng)
  rc <- row_covariance(info, Ca)
  E <- info$E
  L <- rbind(E$b, E$c, E$s) * c(info$sd, info$sd, info$s)
  G <- low_rank_factor(L, Ca)
  at <- c(k, nr + k, 2L * nr + k)
  row_nm <- nm[ng + seq_len(3L * nr)]
  score_nm <- nm[seq_len(ng)]

  scores <- matrix(NaN, ng, ng, dimnames = list(score_nm, score_nm))
  if (all_kept) scores[] <- Ca
  rn <- if (is.null(names(object$slopes))) as.character(seq_len(nr)) else names(object$slopes)
  par <- c("slope", "offset", "variance")
  rows <- array(NaN, c(nr, 3L, 3L), dimnames = list(rn, par, par))
  for (pr in row_block_pairs) {
    i <- as.integer(pr[1]); j <- as.integer(pr[2])
    rows[k, i, j] <- rows[k, j, i] <- rc[[pr[3]]]
  }
  cross <- matrix(NaN, 3L * nr, ng, dimnames = list(row_nm, score_nm))
  if (all_kept) cross[at, ] <- -L %*% Ca
  loadings <- matrix(NaN, 3L * nr, ncol(G), dimnames = list(row_nm, NULL))
  loadings[at, ] <- G
  structure(list(scores = scores, rows = rows, cross = cross, loadings = loadings),
            class = "block_vcov")
}

# G with G G' = L Ca L', from the eigenvectors of Ca that carry its rank
# (Ca is singular along the two constraints).
low_rank_factor <- function(L, Ca) {
  if (!length(Ca)) return(matrix(0, nrow(L), 0L))
  if (!all(is.finite(Ca))) return(matrix(NaN, nrow(L), 1L))
  e <- eigen(Ca, symmetric = TRUE)
  pos <- e$values > length(e$values) * .Machine$double.eps * max(e$values, 0)
  L %*% (e$vectors[, pos, drop = FALSE] * rep(sqrt(e$values[pos]), each = nrow(Ca)))
}

# The covariance matrix of the estimates idx (indices into coef()) from the
# blocks: only a length(idx)-square matrix is formed.
vcov_select <- function(bl, idx, nm) {
  ng <- nrow(bl$scores); nr <- dim(bl$rows)[1L]
  m <- length(idx)
  out <- matrix(0, m, m, dimnames = list(nm[idx], nm[idx]))
  s <- which(idx <= ng)
  r <- which(idx > ng)
  out[s, s] <- bl$scores[idx[s], idx[s]]
  if (length(r)) {
    j <- idx[r] - ng
    out[r, r] <- tcrossprod(bl$loadings[j, , drop = FALSE])
    cr <- bl$cross[j, idx[s], drop = FALSE]
    out[r, s] <- cr
    out[s, r] <- t(cr)
    # two estimates of the same row: its own block
    row <- (j - 1L) %% nr + 1L
    par <- (j - 1L) %/% nr + 1L
    same <- which(outer(row, row, "=="), arr.ind = TRUE)
    rr <- out[r, r, drop = FALSE]
    rr[same] <- bl$rows[cbind(row[same[, 1L]], par[same[, 1L]], par[same[, 2L]])]
    out[r, r] <- rr
  }
  out
}

vcov_too_large <- function(what, p) {
  size <- format(structure(8 * p^2, class = "object_size"), units = "auto", digits = 1)
  sprintf(paste("the covariance matrix of %s (%d estimates) would take %s: choose at most %d",
                "estimates with 'parm' (such as parm = \"scores\" or a few rows' names in",
                "coef(object)), or take its blocks with blocks = TRUE; summary(), confint()",
                "and tidy() give the standard errors without it"),
          what, p, size, vcov_dense_max)
}

#' @export
print.block_vcov <- function(x, ...) {
  ng <- nrow(x$scores); nr <- dim(x$rows)[1L]
  cat(sprintf("Covariance of a rank-one block fit in blocks: %d scores, %d rows\n", ng, nr))
  cat("\nScores ($scores):\n")
  print(x$scores, ...)
  cat("\n")
  writeLines(strwrap(sprintf(paste(
    "$rows: the %d x 3 x 3 blocks of each row's slope, offset and variance;",
    "$cross: their covariances with the scores; $loadings: G, the covariance of",
    "estimates u and v of two different rows being sum(G[u, ] * G[v, ])."), nr)))
  invisible(x)
}

# Standard errors of all estimates, in the order of coef(), without forming
# the whole covariance matrix.
block_se <- function(object) {
  fi <- fit_information(object)
  info <- fi$info
  nr <- length(object$slopes)
  Ca <- if (info$pd) score_covariance(info) else matrix(NaN, length(object$scores), length(object$scores))
  # in each row's units, then scaled: a variance of a far-scaled row's
  # estimate can underflow where its standard error does not
  rc <- row_covariance(within(info, { sd <- 1; s <- 1 }), Ca)
  row_se <- function(v, scale) {
    out <- rep(NaN, nr); out[fi$keep] <- sqrt(pmax(v, 0)) * scale; out
  }
  se_a <- sqrt(pmax(diag(Ca), 0))
  if (length(fi$keep) < nr) se_a[] <- NaN
  stats::setNames(c(se_a, row_se(rc$bb, info$sd), row_se(rc$cc, info$sd), row_se(rc$ss, info$s)),
                  coef_names(object))
}
