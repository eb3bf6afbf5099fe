# The two .C routines, called exactly as an R caller would.

# `data` and `centres` are matrices (or vectors for one coordinate).
ckmeans_native <- function(data, centres, max_iter = 10L, metric = 2L,
                           n_points = NROW(data), n_dims = NCOL(data),
                           n_clusters = NROW(centres),
                           labels = integer(max(n_points, 0)),
                           sizes = integer(max(n_clusters, 0)),
                           within_ss = double(max(n_clusters, 0))) {
  .C("ckmeans_c",
     data = as.double(data), n_points = as.integer(n_points),
     n_dims = as.integer(n_dims), centres = as.double(centres),
     n_clusters = as.integer(n_clusters), labels = as.integer(labels),
     max_iter = as.integer(max_iter), sizes = as.integer(sizes),
     within_ss = as.double(within_ss), metric = as.integer(metric),
     NAOK = TRUE, PACKAGE = "Olvara")
}

ckmeans_args <- function(data, centres, max_iter = 10L, metric = 2L) {
  list(data = as.double(data), n_points = NROW(data), n_dims = NCOL(data),
       centres = as.double(centres), n_clusters = NROW(centres),
       labels = integer(NROW(data)), max_iter = as.integer(max_iter),
       sizes = integer(NROW(centres)), within_ss = double(NROW(centres)),
       metric = as.integer(metric))
}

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
