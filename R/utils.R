# Messages, argument checks and printed tables shared by ckmeans() and the
# block fit. Each check stops with a message that names the argument, so
# that nothing outside the native routines' contract ever reaches .C.

stop_arg <- function(arg, ...) {
  stop(sprintf("'%s' %s", arg, paste0(...)), call. = FALSE)
}

# 'a', 'b', 'c': names as messages quote them.
quote_names <- function(v) paste(sQuote(v, FALSE), collapse = ", ")

# The largest count a native routine can take: its sizes are signed 32-bit.
max_count <- .Machine$integer.max

# A numeric matrix of finite values, from a matrix or a data frame of numeric
# columns. A double matrix comes back as it is, so that the only copy is the
# one .C makes. With check_values = FALSE the caller checks the values itself
# (for example through sums it forms anyway).
as_data_matrix <- function(x, arg, check_values = TRUE) {
  if (!(is.matrix(x) && is.double(x) && !is.object(x))) {  # the usual case skips this
    if (is.data.frame(x)) {
      bad <- !vapply(x, is.numeric, logical(1))
      if (any(bad))
        stop_arg(arg, "must have numeric columns only; not numeric: ",
                 quote_names(names(x)[bad]))
      # as.matrix() makes a logical matrix of a data frame without rows.
      x <- if (nrow(x) > 0L) as.matrix(x)
           else matrix(double(), 0L, ncol(x), dimnames = list(NULL, names(x)))
    } else if (is.numeric(x) && is.null(dim(x))) {
      x <- matrix(x, ncol = 1L, dimnames = list(names(x), NULL))
    }
    if (!is.matrix(x) || !is.numeric(x))
      stop_arg(arg, "must be a numeric matrix or a data frame of numeric columns")
    if (!is.double(x)) storage.mode(x) <- "double"
  }
  if (check_values) check_finite(x, arg)
  if (length(x) > max_count)
    stop_arg(arg, "has more than 2^31 - 1 elements, more than the compiled code can index")
  x
}

# max(abs(x)) without an n x p temporary (range() would copy x into a
# vector); 0 for no values; NA or Inf pass through (the checks of the values
# name them later).
largest_abs <- function(x) {
  if (!length(x)) return(0)
  max(abs(as.double(c(min(x), max(x)))))
}

# One read of the values: a sum of finite doubles is finite unless it
# overflows, and any NA, NaN or infinite value makes it NA, NaN or
# infinite. Only then are the values looked at again, to name the problem
# (or find that there is none). is.finite() would allocate a logical copy of
# the whole matrix.
check_finite <- function(x, arg) {
  if (is.finite(sum(x))) return(invisible(x))
  if (anyNA(x)) stop_arg(arg, "must not contain NA or NaN")
  if (length(x) && (is.infinite(min(x)) || is.infinite(max(x))))
    stop_arg(arg, "must not contain infinite values")
  invisible(x)
}

# One whole number between lo and hi.
check_count <- function(x, arg, lo = 1, hi = max_count) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != trunc(x))
    stop_arg(arg, "must be a single whole number")
  if (x < lo) stop_arg(arg, "must be at least ", format(lo))
  if (x > hi) stop_arg(arg, "must be at most ", format(hi))
  as.integer(x)
}

check_numeric_vector <- function(x, arg, n) {
  if (!is.numeric(x) || !is.null(dim(x)) && length(dim(x)) > 1L)
    stop_arg(arg, "must be a numeric vector")
  if (length(x) != n)
    stop_arg(arg, "must have length ", n, ", not ", length(x))
  check_finite(x, arg)
  as.double(x)
}

# A single number strictly between 0 and 1, such as a confidence level.
check_level <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || !(x > 0 && x < 1))
    stop_arg(arg, "must be a single number between 0 and 1")
  invisible(x)
}

# match.arg() for an argument of the calling function, with a message that
# names the argument rather than 'arg'.
match_choice <- function(value, arg) {
  choices <- formals(sys.function(-1L))[[arg]]
  # the usual default c("a", "b", ...) read without evaluating it
  choices <- if (is.call(choices) && identical(choices[[1L]], quote(c)))
               as.character(choices)[-1L] else eval(choices)
  if (identical(value, choices)) return(choices[1L])
  i <- if (is.character(value) && length(value) == 1L && !is.na(value))
         pmatch(value, choices) else NA_integer_
  if (is.na(i))
    stop_arg(arg, "must be one of ", paste(dQuote(choices, FALSE), collapse = ", "))
  choices[i]
}

# check_finite() with the rows that hold the values named, and what to do
# about them: k-means has no use for a point with a missing coordinate.
check_finite_rows <- function(x, arg) {
  if (is.finite(sum(x))) return(invisible(x))
  what <- if (anyNA(x)) "NA or NaN" else "infinite values"
  bad <- if (anyNA(x)) is.na(x) else is.infinite(x)
  rows <- which(rowSums(bad) > 0)
  stop_arg(arg, sprintf(paste(
    "must not contain %s: %s in %s %s; remove %s (for example",
    "%s) or replace the values"),
    what, ngettext(sum(bad), "one value", paste(sum(bad), "values")),
    ngettext(length(rows), "row", "rows"), name_rows(rows, rownames(x)),
    ngettext(length(rows), "that row", "those rows"),
    if (what == "NA or NaN") sprintf("%s[stats::complete.cases(%s), ]", arg, arg)
    else sprintf("%s[is.finite(rowSums(%s)), ]", arg, arg)))
}

# The rows i for messages, by name where there are names rn, else by
# index; after the first `most`, how many more: "3, 7 and 4 more", or with
# a noun "'a', 'b' and 3 more rows".
name_rows <- function(i, rn = NULL, most = 10L, noun = NULL) {
  v <- if (is.null(rn)) as.character(i) else sQuote(rn[i], FALSE)
  more <- length(v) - most
  if (more <= 0L) return(paste(v, collapse = ", "))
  paste0(paste(v[seq_len(most)], collapse = ", "), " and ", more, " more",
         if (!is.null(noun)) paste0(" ", noun, if (more > 1L) "s"))
}

# "a 'foo'", "an integer matrix": the class of x, for messages.
describe_class <- function(x) {
  if (is.matrix(x) && !is.object(x)) return(sprintf("a %s matrix", typeof(x)))
  cls <- class(x)[1L]
  article <- if (grepl("^[aeiouAEIOU]", cls)) "an" else "a"
  if (is.character(x) && !is.object(x)) return("a character vector")
  sprintf("%s %s", article, sQuote(cls, FALSE))
}

# Prints the first n rows of a matrix or data frame, then how many were left
# out, as print() of a tibble does.
print_head_rows <- function(x, n, ...) {
  n <- check_count(n, "n", lo = 0)
  total <- NROW(x)
  print(x[seq_len(min(n, total)), , drop = FALSE], ...)
  if (total > n)
    cat(sprintf("... and %d more row%s\n", total - n, if (total - n == 1L) "" else "s"))
  invisible(x)
}

# A table for tidy() and glance(): a tibble where the tibble package is
# installed, as broom's tidiers return, else the data frame as it is.
tidy_frame <- function(df) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}
