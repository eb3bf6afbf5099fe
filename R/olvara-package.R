#' Olvara: exact k-means under four distances and a rank-one block model
#'
#' [ckmeans()] clusters the rows of a numeric matrix by batch k-means under
#' one of four distance measures; [block_fit()] fits a rank-one model with one
#' residual variance per row to block means. Both run in a native library
#' whose results are the same to the bit whatever compiler flags R was built
#' with.
#'
#' The native routines are found by name (`.C("ckmeans_c", ...)` and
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
