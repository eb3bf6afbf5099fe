# Gene expression: the 2000 most variable genes of the ALL data set (128
# patients with acute lymphoblastic leukaemia, Bioconductor's ALL package),
# clustered by the shape of their profiles under "correlation". It needs
# the ALL and Biobase packages; run from the package's repository it also
# redraws the README's figure, man/figures/ALL-heatmap.png.
library(Olvara)
if (!requireNamespace("ALL", quietly = TRUE) || !requireNamespace("Biobase", quietly = TRUE))
  stop("this demo needs the Bioconductor packages ALL and Biobase")

data("ALL", package = "ALL", envir = environment())
x <- Biobase::exprs(ALL)
x <- x[order(apply(x, 1, var), decreasing = TRUE)[1:2000], ]

set.seed(1)
print(system.time(km <- ckmeans(x, 8, nstart = 20, iter.max = 100,
                                distance = "correlation")))
print(km$size)

in_repo <- file.exists("DESCRIPTION") && dir.exists("man") &&
  identical(unname(read.dcf("DESCRIPTION", "Package")[1, 1]), "Olvara")
figure <- if (in_repo) file.path("man", "figures", "ALL-heatmap.png") else
  tempfile("ALL-heatmap", fileext = ".png")
dir.create(dirname(figure), showWarnings = FALSE, recursive = TRUE)
png(figure, width = 1100, height = 700, res = 110)
plot(km, x, type = "heatmap",
     main = "ckmeans(): ALL's 2000 most variable genes in 8 clusters (correlation)")
invisible(dev.off())
cat("Figure written to", figure, if (!in_repo) "(a temporary file)", "\n")

# the other two figures, on the screen device
plot(km, x)
plot(km, x, type = "profiles")
