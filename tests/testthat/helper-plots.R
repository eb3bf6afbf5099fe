# What a plot drew, read back from the device's display list: one entry per
# low-level graphics call, with the call's name and its arguments, so that
# plot tests check the figure itself and not the value plot() returns.
drawn <- function(expr, width = 7, height = 7) {
  grDevices::pdf(NULL, width = width, height = height)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  value <- force(expr)
  calls <- lapply(grDevices::recordPlot()[[1L]], function(e) {
    f <- e[[2L]][[1L]]
    list(name = if (is.list(f)) f$name else "", args = as.list(e[[2L]])[-1L])
  })
  list(value = value, calls = calls, name = vapply(calls, `[[`, "", "name"))
}

# The calls alone, on the larger page the k-means figures are drawn on.
record_calls <- function(expr) drawn(expr, width = 9, height = 7)$calls

calls_named <- function(calls, name) Filter(function(e) identical(e$name, name), calls)
