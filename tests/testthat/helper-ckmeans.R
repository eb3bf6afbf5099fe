# Data and references shared by the ckmeans() tests.

# Three groups of 30 points in two named columns, the iris measurements, and
# columns far from zero and of unlike sizes, where centring rounds. They are
# drawn from a seed of their own; the random stream of the tests is left as
# it was.
fixtures <- local({
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, globalenv()))
  set.seed(20261222)
  blobs <- rbind(matrix(rnorm(60, 0), 30), matrix(rnorm(60, 4), 30),
                 matrix(rnorm(60, c(0, 8)), 30, byrow = TRUE))
  dimnames(blobs) <- list(sprintf("p%02d", seq_len(nrow(blobs))), c("u", "v"))
  offset <- cbind(rnorm(200) * 1e-3 + 1e8, rnorm(200) * 1e5 - 3e7, rnorm(200))
  list(blobs = blobs, offset = offset)
})
blobs <- fixtures$blobs
offset <- fixtures$offset
rm(fixtures)
iris4 <- as.matrix(iris[, 1:4])

# The native routine's name for each distance of ckmeans(), and the data it
# measures ("correlation" is "pearson" on rows centred on their means).
routine_of <- c(euclidean = "euclidean", pearson = "pearson", correlation = "pearson",
                manhattan = "manhattan", abspearson = "absolutepearson")
measured <- function(x, d) if (d == "correlation") x - rowMeans(x) else x
# Per cluster, the sum of the distances from the native distance routine,
# added in row order from 0, and their total.
ref_withindist <- function(x, cluster, centers, d) {
  x <- measured(as.matrix(x), d)
  wd <- double(nrow(centers))
  for (i in seq_len(nrow(x))) {
    c <- cluster[i]
    if (is.na(c)) next
    wd[c] <- wd[c] + distance(routine_of[[d]], x[i, ], centers[c, ])
  }
  list(withindist = wd, tot.withindist = sum(wd))
}

# Two groups of unequal size in four named columns (set.seed(18) first).
input_data <- function() {
  set.seed(18)
  x <- rbind(matrix(rnorm(28, 0), 7), matrix(rnorm(48, 3), 12))
  dimnames(x) <- list(sprintf("g%02d", 1:19), c("s1", "s2", "s3", "s4"))
  x
}

# A run without its `cycle` component, to compare split or parallel passes
# with one call of the routine.
without_cycle <- function(z) {
  z$cycle <- NULL
  z
}
