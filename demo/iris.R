# The iris flowers: k-means on the four measurements, and the rank-one block
# model with the measurements as rows and the species as groups.
x <- as.matrix(iris[, 1:4])
start <- x[c(1, 51, 101), ]
km <- .C("ckmeans_c", data = as.double(x), n_points = nrow(x), n_dims = ncol(x),
         centres = as.double(start), n_clusters = 3L, labels = integer(nrow(x)),
         max_iter = 10L, sizes = integer(3), within_ss = double(3), metric = 2L,
         PACKAGE = "Olvara")
print(table(cluster = km$labels, species = iris$Species))

g <- iris$Species
w <- as.vector(table(g))
means <- sapply(levels(g), function(s) colMeans(x[g == s, ]))
vars <- sapply(levels(g), function(s) colMeans(sweep(x[g == s, ], 2, colMeans(x[g == s, ]))^2))
fit <- .C("XPN_MLE_C_C", block_means = as.double(means), scores = c(-1, 0, 1) * sqrt(1.5),
          slopes = rep(1, 4), offsets = rowMeans(means), variances = rep(1, 4),
          block_vars = as.double(vars), n_rows = 4L, n_groups = 3L, n_total = sum(w),
          group_sizes = w, PACKAGE = "Olvara")
print(fit[c("scores", "slopes", "offsets", "variances")])
