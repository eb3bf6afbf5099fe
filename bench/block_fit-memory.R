# Peak memory of the block fit's methods on a genome-sized fit: ALL's 12625
# genes by the patients' BT. Each method runs in a fresh R process (so that
# one's peak does not hide another's) and reports R's own maximum of used
# vector memory after gc(reset = TRUE), the fit and the data excluded.
#
#   R_LIBS=<lib> Rscript bench/block_fit-memory.R
#
# Needs the ALL and Biobase packages.

methods <- c(vcov_scores = 'vcov(fit, parm = "scores")',
             vcov_some = 'vcov(fit, parm = c(1:10, 11:1000))',
             vcov_blocks = "vcov(fit, blocks = TRUE)",
             confint = "confint(fit)",
             summary = "summary(fit)",
             tidy = "generics::tidy(fit, conf.int = TRUE)",
             augment = "generics::augment(fit, data = x)",
             residuals = 'residuals(fit, type = "pearson")',
             plot = 'grDevices::pdf(NULL); plot(fit); grDevices::dev.off()')

one <- function(expr) {
  code <- sprintf(paste0(
    "suppressMessages({library(Olvara); library(ALL)}); data(ALL); x <- Biobase::exprs(ALL);",
    "fit <- suppressWarnings(block_fit(x, ALL$BT)); invisible(gc(reset = TRUE));",
    "base <- gc()[2, 2]; r <- %s; cat(gc()[2, 6] - base)"), expr)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(utils::tail(out, 1L))
}

if (!requireNamespace("ALL", quietly = TRUE)) stop("bench/block_fit-memory.R needs ALL")
mb <- vapply(methods, one, 0)
print(data.frame(method = names(methods), call = unname(methods), peak_MB = round(mb, 1)),
      right = FALSE, row.names = FALSE)
cat("(the dense covariance matrix of this fit would be ",
    format(structure(8 * (12625 * 3 + 10)^2, class = "object_size"), units = "auto"), ")\n", sep = "")
