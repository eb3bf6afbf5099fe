# Progress of ckmeans() over its starts and passes, on one line of the
# console or as plain lines where the messages go to no terminal.

# Progress over starts and passes on one line of the console: with trace
# TRUE or positive, or in an interactive session once a call has run for
# more than two seconds; NULL when there is none to give. done() ends the
# line (a trace keeps it, an automatic one is wiped). Where the messages go
# to no terminal (a log file, a batch run), a trace writes plain lines
# instead, at most one a second besides the first and the last, with no
# carriage returns to redraw them.
new_progress <- function(n_starts, trace) {
  on <- isTRUE(trace) || is.numeric(trace) && length(trace) == 1L &&
    !is.na(trace) && trace > 0
  auto <- !on && interactive()
  if (!on && !auto) return(NULL)
  plain <- on && plain_progress()
  t0 <- proc.time()[["elapsed"]]
  last <- -Inf
  start <- 0L
  shown <- FALSE
  width <- 0L
  show <- function(text, always = FALSE) {
    now <- proc.time()[["elapsed"]]
    if (!on && !(auto && now - t0 > 2)) return()
    if (plain) {
      if (!always && now - last < 1) return()
      last <<- now
      shown <<- TRUE
      message(text)
      return()
    }
    pad <- max(0L, width - nchar(text))
    width <<- nchar(text)
    shown <<- TRUE
    message("\r", text, strrep(" ", pad), appendLF = FALSE)
  }
  starts_text <- function()
    if (n_starts > 1L) sprintf("start %d of %d", start, n_starts) else "one start"
  list(
    start = function(i) {
      start <<- i
      show(sprintf("ckmeans: %s", starts_text()), always = i == 1L)
    },
    passes = function(done) {
      show(sprintf(ngettext(done, "ckmeans: %s, %d pass", "ckmeans: %s, %d passes"), starts_text(), done))
    },
    workers = function(w, by_rows = FALSE) {
      show(if (by_rows)
             sprintf("ckmeans: the passes split by rows over %d workers", w)
           else sprintf("ckmeans: %d starts on %d workers", n_starts, w),
           always = TRUE)
    },
    done = function() {
      if (!shown && !on) return(invisible())
      secs <- proc.time()[["elapsed"]] - t0
      if (on) show(sprintf("ckmeans: %d %s in %.1f s", n_starts,
                           if (n_starts == 1L) "start" else "starts", secs),
                   always = TRUE)
      if (plain) return(invisible())
      if (on) message("") else message("\r", strrep(" ", width), "\r", appendLF = FALSE)
      invisible()
    })
}

# Whether progress goes to no terminal: in a batch run with messages to a
# file or a pipe. The option olvara.plain_progress (TRUE or FALSE) decides
# instead when set.
plain_progress <- function() {
  opt <- getOption("olvara.plain_progress")
  if (is.logical(opt) && length(opt) == 1L && !is.na(opt)) return(opt)
  !interactive() && !isatty(stderr())
}
