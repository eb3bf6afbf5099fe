# The iris flowers: k-means on the four measurements, and the rank-one block
# model with the measurements as rows and the species as groups. This is the
# example of the README; run from the package's repository it also redraws
# the README's figure, man/figures/iris.png.
library(Olvara)

# Cluster the 150 flowers; keep the best of 10 random starts.
set.seed(42)
km <- ckmeans(iris[, 1:4], 3, nstart = 10)
print(km)
print(table(cluster = km$cluster, species = iris$Species))

# New flowers go to the nearest centre.
print(predict(km, iris[c(1, 51, 101), ]))

# The block model: offset + slope x score for every measurement and species.
fit <- block_fit(t(iris[, 1:4]), iris$Species)
print(fit)
print(AIC(fit))

in_repo <- file.exists("DESCRIPTION") && dir.exists("man") &&
  identical(unname(read.dcf("DESCRIPTION", "Package")[1, 1]), "Olvara")
figure <- if (in_repo) file.path("man", "figures", "iris.png") else tempfile("iris", fileext = ".png")
dir.create(dirname(figure), showWarnings = FALSE, recursive = TRUE)
png(figure, width = 1000, height = 460, res = 110)
op <- par(mfrow = c(1, 2), mar = c(4.2, 4.2, 2.5, 1))
plot(km, iris[, 1:4], main = "ckmeans(): iris in 3 clusters")
plot(fit, main = "block_fit(): measurements by species")
par(op)
invisible(dev.off())
cat("Figure written to", figure, if (!in_repo) "(a temporary file)", "\n")
