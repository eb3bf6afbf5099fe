# Colours and point shapes shared by the plot() methods.

# Twenty colours that stay apart on a white background: the seven of the
# Okabe-Ito palette between black and grey (black stays for the centres and
# lines, grey for points in no cluster), then thirteen of the Polychrome
# palette that are neither pale nor close to those seven.
group_colours <- function() {
  c(unname(palette.colors(9L, "Okabe-Ito")[2:8]),
    "#5A5156", "#F6222E", "#FE00FA", "#16FF32", "#3B00FB", "#B00068", "#1CFFCE",
    "#90AD1C", "#AA0DFE", "#85660D", "#822E1C", "#1C7F93", "#683B79")
}

# The colour of points that belong to no cluster.
no_group_colour <- "grey60"

# Filled shapes taken in turn once the colours run out: circle, triangle,
# square, diamond, then two open ones.
group_shapes <- c(19L, 17L, 15L, 18L, 8L, 4L)

# Colour and shape of each of g groups: the colours col (by default the
# twenty above) in turn, the next shape every time they are used up, so that
# no two groups look alike up to length(col) * 6 groups.
group_style <- function(g, col = NULL) {
  if (is.null(col)) col <- group_colours()
  m <- length(col)
  i <- seq_len(g) - 1L
  list(col = col[i %% m + 1L],
       pch = group_shapes[(i %/% m) %% length(group_shapes) + 1L])
}
