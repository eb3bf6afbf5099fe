# The package's help page, its compiled library and its imports.

#' Olvara: exact k-means under six distances and a rank-one block model
#'
#' [ckmeans()] clusters the rows of a matrix (numeric, integer, logical or
#' sparse), a data frame, an `ExpressionSet` or a `SummarizedExperiment` by
#' batch k-means under one of six distances: `"euclidean"` (squared
#' Euclidean), `"pearson"` (uncentred correlation), `"correlation"`
#' (Pearson correlation), `"l1"` (the L1 distance), and the whole-number
#' `"manhattan"` (truncated differences) and `"abspearson"`; [block_fit()]
#' fits a rank-one model with one residual variance per row to block means.
#' Both run in a compiled library whose results are the same to the bit
#' whatever compiler flags R was built with.
#'
#' The compiled routines are found by name (`.C("ckmeans_c", ...)` and
#' `.C("XPN_MLE_C_C", ...)`); no routine table is registered, so that the
#' library can be called the same way from R and from other code that loads
#' it.
#'
#' @keywords internal
#' @useDynLib Olvara
#' @importFrom stats fitted predict residuals logLik nobs prcomp
#' @importFrom graphics abline legend matplot plot points
#' @importFrom grDevices palette.colors
"_PACKAGE"
