# The two .C routines, called exactly as an R caller would.

# The ten arguments of ckmeans_c, named as the routine names them. `data`
# and `centres` are matrices (or vectors for one coordinate); the counts
# follow from them unless given, so that a call can also lie about them.
ckmeans_args <- function(data, centres, max_iter = 10L, metric = 2L,
                         n_points = NROW(data), n_dims = NCOL(data),
                         n_clusters = NROW(centres),
                         labels = integer(max(n_points, 0)),
                         sizes = integer(max(n_clusters, 0)),
                         within_ss = double(max(n_clusters, 0))) {
  list(data = as.double(data), n_points = as.integer(n_points),
       n_dims = as.integer(n_dims), centres = as.double(centres),
       n_clusters = as.integer(n_clusters), labels = as.integer(labels),
       max_iter = as.integer(max_iter), sizes = as.integer(sizes),
       within_ss = as.double(within_ss), metric = as.integer(metric))
}

# ckmeans_c on a list made by ckmeans_args().
ckmeans_call <- function(args)
  do.call(.C, c("ckmeans_c", args, NAOK = TRUE, PACKAGE = "Olvara"))

ckmeans_native <- function(...) ckmeans_call(ckmeans_args(...))

# What a clustering call gives back (the inputs aside).
ckmeans_outputs <- function(z) z[c("labels", "centres", "sizes", "within_ss", "max_iter")]

fit_native <- function(block_means, scores, slopes, offsets, variances,
                       block_vars, n_rows = length(slopes),
                       n_groups = length(scores), n_total, group_sizes) {
  .C("XPN_MLE_C_C",
     block_means = as.double(block_means), scores = as.double(scores),
     slopes = as.double(slopes), offsets = as.double(offsets),
     variances = as.double(variances), block_vars = as.double(block_vars),
     n_rows = as.integer(n_rows), n_groups = as.integer(n_groups),
     n_total = as.integer(n_total), group_sizes = as.integer(group_sizes),
     NAOK = TRUE, PACKAGE = "Olvara")
}

# One ckmeans_c call on a double matrix and its centres: the outputs that a
# run of passes gives.
one_call <- function(x, centres, iter, code) {
  k <- nrow(centres)
  .C("ckmeans_c", data = x, n_points = nrow(x), n_dims = ncol(x),
     centres = centres, n_clusters = k, labels = integer(nrow(x)),
     max_iter = as.integer(iter), sizes = integer(k), within_ss = double(k),
     metric = as.integer(code), NAOK = TRUE,
     PACKAGE = "Olvara")[c("labels", "centres", "sizes", "within_ss", "max_iter")]
}
