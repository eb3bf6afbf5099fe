# Argument checks shared by the R functions. Each stops with a message that
# names the argument, so that nothing outside the native routines' contract
# ever reaches .C.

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

# "'a', 'b' and 3 more rows"; by index where there are no names.
name_list <- function(names, idx, what, most = 5L) {
  lab <- if (is.null(names)) as.character(idx) else sQuote(names[idx], FALSE)
  more <- length(lab) - most
  if (more > 0L)
    paste0(paste(lab[seq_len(most)], collapse = ", "), " and ", more, " more ", what,
           if (more > 1L) "s")
  else paste(lab, collapse = ", ")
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
