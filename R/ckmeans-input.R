# The data of ckmeans() and predict(): what stats::kmeans() takes (numeric,
# integer and logical matrices, data frames, sparse Matrix objects) and the
# containers of expression data (an ExpressionSet, a SummarizedExperiment),
# turned into one double matrix whose rows are the points. Every conversion
# makes at most one dense copy; a scaling asked for on the way (see
# shift_rule()) is folded into that copy.

# What to pass instead, for the messages about other classes.
accepted_inputs <- paste(
  "a numeric, integer or logical matrix, a data frame of numeric columns,",
  "a sparse Matrix, an ExpressionSet or a SummarizedExperiment")

# list(x = the double matrix, shift = the power of two it was multiplied
# by, largest = its largest absolute value). shift_for(m): the shift for
# data whose largest absolute value is m (NULL for none). fn: the calling
# function, for the messages. The largest value is found by one read of the
# data, which also tells whether every value is finite (min() and max() are
# NA, NaN or infinite otherwise), so it takes the place of check_finite().
as_points <- function(x, arg, assay = NULL, shift_for = NULL, fn = "ckmeans") {
  x <- unwrap_container(x, arg, assay, fn)
  shift_of <- function(m) if (is.null(shift_for)) 0L else shift_for(m)
  if (is.matrix(x) && is.double(x) && !is.object(x)) {
    # the usual case: no copy unless a shift asks for one
    m <- largest_abs(x)
    s <- shift_of(m)
    if (s != 0L) x <- times_pow2(x, s)
    return(finish_points(x, arg, s, m))
  }
  if (is.matrix(x) && (is.integer(x) || is.logical(x)) && !is.object(x)) {
    m <- largest_abs(x)
    s <- shift_of(m)
    # the conversion to double and the shift in one copy
    x <- if (s != 0L) times_pow2(x, s) else x + 0
    return(finish_points(x, arg, s, m))
  }
  if (is.data.frame(x)) return(frame_points(x, arg, shift_of))
  if (is.matrix(x) && (is.numeric(x) || is.logical(x)) && !isS4(x)) {
    # a matrix with a class of its own (a table, I(m), ...): its values
    x <- array(as.double(x), dim(x), dimnames(x))
    m <- largest_abs(x)
    s <- shift_of(m)
    if (s != 0L) x <- times_pow2(x, s)
    return(finish_points(x, arg, s, m))
  }
  if (is_matrix_class(x)) return(dense_points(x, arg, shift_of))
  if ((is.numeric(x) || is.logical(x)) && is.null(dim(x)) && !is.object(x)) {
    x <- matrix(as.double(x), ncol = 1L, dimnames = list(names(x), NULL))
    m <- largest_abs(x)
    s <- shift_of(m)
    if (s != 0L) x <- times_pow2(x, s)
    return(finish_points(x, arg, s, m))
  }
  stop_arg(arg, "is ", describe_class(x), "; pass ", accepted_inputs, " instead")
}

# m: the largest absolute value before the shift s. Values that are not
# all finite are named, by row, by check_finite_rows(), which stops.
finish_points <- function(x, arg, s, m) {
  if (!is.finite(m)) check_finite_rows(x, arg)
  list(x = as_data_matrix(x, arg, check_values = FALSE), shift = s,
       largest = if (s != 0L) times_pow2(m, s) else m)
}

# An ExpressionSet or a SummarizedExperiment becomes the matrix it holds,
# with a message saying which way round it is clustered. Anything else
# comes back as it is.
unwrap_container <- function(x, arg, assay, fn) {
  if (!is.null(assay) && !inherits(x, "SummarizedExperiment"))
    stop_arg("assay", sprintf("is for a SummarizedExperiment '%s'; '%s' is ", arg, arg),
             describe_class(x), ": leave 'assay' out")
  if (inherits(x, "ExpressionSet")) {
    if (!requireNamespace("Biobase", quietly = TRUE))
      stop_arg(arg, "is an ExpressionSet: install the Biobase package, or pass ",
               "its matrix, Biobase::exprs(", arg, ")")
    m <- Biobase::exprs(x)
    orientation_message(fn, m, sprintf("exprs(%s)", arg))
    return(m)
  }
  if (inherits(x, "SummarizedExperiment")) {
    if (!requireNamespace("SummarizedExperiment", quietly = TRUE))
      stop_arg(arg, "is a SummarizedExperiment: install the SummarizedExperiment ",
               "package, or pass one of its assays, SummarizedExperiment::assay(", arg, ")")
    names_ <- SummarizedExperiment::assayNames(x)
    n_assays <- length(SummarizedExperiment::assays(x))
    if (n_assays == 0L) stop_arg(arg, "is a SummarizedExperiment without assays")
    if (is.null(assay)) assay <- 1L
    ok <- length(assay) == 1L && !is.na(assay) &&
      (is.character(assay) && assay %in% names_ ||
       is.numeric(assay) && assay == trunc(assay) && assay >= 1 && assay <= n_assays)
    if (!ok)
      stop_arg("assay", sprintf("must be the name or number of an assay of '%s'; it has ", arg),
               if (length(names_)) quote_names(names_) else paste(n_assays, "unnamed"))
    m <- SummarizedExperiment::assay(x, assay, withDimnames = TRUE)
    what <- if (is.character(assay)) sprintf("assay(%s, \"%s\")", arg, assay)
            else if (!is.null(names_) && nzchar(names_[assay]))
              sprintf("assay(%s, \"%s\")", arg, names_[assay])
            else sprintf("assay(%s, %d)", arg, as.integer(assay))
    orientation_message(fn, m, what)
    return(m)
  }
  x
}

orientation_message <- function(fn, m, what) {
  message(sprintf(paste0(
    "%s(): %s the %d rows (features) of %s by their %d columns ",
    "(samples); to %s the samples, pass t(%s)"),
    fn, if (fn == "predict") "assigning" else "clustering", nrow(m), what, ncol(m),
    if (fn == "predict") "assign" else "cluster", what))
}

# The sparse and other matrix classes of the Matrix package, and
# DelayedArray matrices, which as.matrix() makes dense.
is_matrix_class <- function(x) {
  isS4(x) && length(dim(x)) == 2L &&
    (inherits(x, "Matrix") || inherits(x, "DelayedMatrix"))
}

dense_points <- function(x, arg, shift_of) {
  d <- dim(x)
  check_dense_size(d, arg, class(x)[1L])
  big <- largest_abs(x)
  s <- shift_of(big)
  # shifting the sparse values costs no dense copy
  if (s != 0L) x <- times_pow2(x, s)
  m <- as.matrix(x)
  if (is.logical(m) || is.integer(m)) storage.mode(m) <- "double"
  if (!is.double(m))
    stop_arg(arg, "is ", describe_class(x), " of ", typeof(m), " values; pass ",
             accepted_inputs, " instead")
  finish_points(m, arg, s, big)
}

# The dense copy of a sparse matrix is checked before it is made.
check_dense_size <- function(d, arg, cls) {
  elements <- as.double(d[1L]) * d[2L]
  if (elements > max_count)
    stop_arg(arg, sprintf(paste(
      "(a %s of %s rows and %s columns) would become a dense matrix of %.3g",
      "elements (%.1f GB), more than the 2^31 - 1 elements that can be clustered;",
      "select rows or columns first"),
      cls, format(d[1L], big.mark = ","), format(d[2L], big.mark = ","),
      elements, elements * 8 / 2^30))
}

# A data frame of numeric (or logical) columns, filled column by column into
# one double matrix, the shift applied on the way.
frame_points <- function(x, arg, shift_of) {
  bad <- !vapply(x, function(v) is.numeric(v) || is.logical(v), logical(1))
  if (any(bad))
    stop_arg(arg, "must have numeric columns only; not numeric: ",
             quote_names(names(x)[bad]), "; drop ",
             ngettext(sum(bad), "that column", "those columns"), sprintf(
             " (for example %s[, %s]) or make %s numeric", arg,
             if (sum(bad) == 1L) -which(bad)
             else sprintf("-c(%s)", paste(which(bad), collapse = ", ")),
             ngettext(sum(bad), "it", "them")))
  n <- nrow(x)
  p <- length(x)
  if (as.double(n) * p > max_count)
    stop_arg(arg, "has more than 2^31 - 1 elements, too many to cluster")
  big <- if (n > 0L && p > 0L) max(vapply(x, function(v) largest_abs(v), 0)) else 0
  s <- shift_of(big)
  # row names as as.matrix() keeps them: all but the automatic 1, 2, ...
  rn <- if (.row_names_info(x) > 0L) row.names(x)
  m <- matrix(0, n, p, dimnames = list(rn, names(x)))
  f <- if (s != 0L) pow2_factors(s) else NULL
  for (l in seq_len(p)) {
    v <- as.double(x[[l]])
    for (g in f) v <- v * g
    m[, l] <- v
  }
  finish_points(m, arg, s, big)
}

# The largest absolute value of each row of x.
row_largest_abs <- function(x) {
  m <- 0
  for (l in seq_len(ncol(x))) m <- pmax(m, abs(x[, l]))
  m
}

# ---- exact scaling by powers of two -------------------------------------

# 2^s as factors that are each a normal double, so that x times each in
# turn is x * 2^s exactly (barring an overflow or underflow of the result).
pow2_factors <- function(s) {
  s <- as.integer(s)
  out <- numeric()
  while (s != 0L) {
    step <- max(-1000L, min(1000L, s))
    out <- c(out, 2^step)
    s <- s - step
  }
  out
}

times_pow2 <- function(x, s) {
  for (f in pow2_factors(s)) x <- x * f
  x
}

# The exponent e with 2^e <= m < 2^(e + 1), for a finite m > 0.
binary_exponent <- function(m) {
  e <- floor(log2(m))
  if (2^e > m) e <- e - 1
  else if (2^(e + 1) <= m) e <- e + 1
  as.integer(e)
}

# The shift of the data for a distance: function(m) of the largest absolute
# value m, giving the power of two by which the data and the centres are
# multiplied before the passes (0 for none).
#
# "l1": the largest value is brought to [2^52, 2^53), where the spacing of
# the doubles is 1 and below, so that the whole parts that code 3 adds drop
# less than one unit, the data's own rounding at that scale: the sum of
# whole parts is the L1 sum to the precision of the data. The differences
# stay below 2^54, far from any overflow.
#
# The distances that a power of two changes by a power of two
# ("euclidean") or not at all (the correlation distances) are shifted only
# when the unshifted sums could overflow (sums of up to 4 n p m^2) or the
# squares of differences at the data's precision underflow (m below
# 2^-459): then the largest value is brought to [1, 2). Elsewhere the shift
# is 0 and the bits are those of the unshifted data. "manhattan" truncates
# in the units of the data and is never shifted.
shift_rule <- function(distance, n, p) {
  if (distance == "manhattan") return(NULL)
  if (distance == "l1")
    return(function(m) if (is.finite(m) && m > 0) 52L - binary_exponent(m) else 0L)
  function(m) {
    # (no sum of up to 2^33 squares of values below 2^490 overflows)
    if (!is.finite(m) || m == 0 || m >= 2^-459 && m < 2^490) return(0L)
    e <- binary_exponent(m)
    if (2 * (e + 1) + log2(4 * as.double(n) * max(1, p)) >= 1020 || e < -459) -e else 0L
  }
}
